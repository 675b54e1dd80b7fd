// Driving real windows of the toolkit: the shared GTK driver, reached through the handles the
// toolkit's controls answer.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

#include "e2e_support/gtk_driver.h"

namespace gui {

using plimo::gui::pumpFor;
using plimo::gui::pumpUntil;
using plimo::gui::startXdotool;
using plimo::gui::xdotool;

inline GtkWidget* widget(uintptr_t handle) {
    return reinterpret_cast<GtkWidget*>(handle);
}

// Gives the window behind the handle the keyboard focus; answers whether it has it.
[[nodiscard]] inline bool activate(uintptr_t window_handle) {
    return plimo::gui::activate(widget(window_handle));
}

// Destroys its window when the test ends, however it ends (the toolkit refuses to stop while
// windows remain).
template <class W>
struct Scoped : W {
    using W::W;
    ~Scoped() override { this->destroy(); }
};

}  // namespace gui

namespace toolkit {
class UI;
}

namespace gui {
// The one toolkit of the test program, started with its menus before the first window.
toolkit::UI& ui();
}  // namespace gui
