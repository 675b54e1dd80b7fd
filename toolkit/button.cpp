/*
 * Wraps a toolkit push button. A click comes from the toolkit through the trampoline to clicked(),
 * which runs on_clicked_ with a call of the virtual on_clicked() passed along.
 */
#include "toolkit/button.h"

#include <utility>

#include "toolkit/library.h"
#include "toolkit/values.h"

namespace toolkit {

using detail::from_toolkit;
using detail::to_toolkit;

Button::Button(std::string_view text, std::function<void()> on_clicked_fn, States states)
    : Control(states) {
    created(reinterpret_cast<uiControl*>(api().uiNewButton(to_toolkit(text).get())));
    if (on_clicked_fn) {
        set_on_clicked(std::move(on_clicked_fn));
    } else {
        // Registered even without a handler, so that clicks still reach clicked() in a subclass
        // that overrides on_clicked().
        register_clicked();
    }
    apply_states();
}

uiButton* Button::button() const {
    return reinterpret_cast<uiButton*>(live());
}

std::string Button::text() const {
    return from_toolkit(api().uiButtonText(button()));
}

void Button::text(std::string_view text) {
    api().uiButtonSetText(button(), to_toolkit(text).get());
}

void Button::set_on_clicked(std::function<void()> f) {
    if (on_clicked_.replace(std::move(f))) register_clicked();
}

void Button::clicked() {
    on_clicked_.run([this] { on_clicked(); });
}

void Button::register_clicked() {
    auto* callback = callbacks_.add([this] { clicked(); }, "on_clicked of a Button");
    api().uiButtonOnClicked(button(), detail::trampoline, callback);
}

}  // namespace toolkit
