#include "views/sheet.h"

#include <stdexcept>

namespace views {

Sheet::Sheet(Window& parent, std::string_view name, toolkit::WindowOptions options)
    : Window(name, std::move(options)), parent_(parent) {
    set_parent(&parent);
}

Sheet::~Sheet() {
    // The parent window is no container of the sheet: nothing to take it out of.
    set_parent(nullptr);
}

void Sheet::visible(bool on) {
    if (!control()) return;
    if (on) {
        if (!parent_.control())
            throw std::logic_error("A sheet cannot be shown on a destroyed window");
        parent_.native()->beginSheet(native());
    } else if (parent_.control()) {
        parent_.native()->endSheet(native());
    }
}

void Sheet::destroy() {
    visible(false);
    Window::destroy();
}

}  // namespace views
