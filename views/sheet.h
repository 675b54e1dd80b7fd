// A window shown as a document-modal sheet on a parent window. Whatever follows its buttons happens
// in their handlers: a sheet has no completion handler.
#pragma once

#include <string_view>

#include "views/native.h"

namespace views {

class Sheet : public Window {
  public:
    // Made as a window (not shown); `parent` must outlive the sheet.
    Sheet(Window& parent, std::string_view name, toolkit::WindowOptions options = {});
    ~Sheet() override;

    // The toolkit's visibility of the sheet's window.
    bool visible() const override { return Window::visible(); }
    // Begins the sheet on the parent (true) or ends it (false); the toolkit's show and hide are
    // not used.
    void visible(bool on) override;
    // Ends the sheet, then destroys its window.
    void destroy() override;

  private:
    Window& parent_;
};

}  // namespace views
