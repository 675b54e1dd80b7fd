// The push button.
#pragma once

#include <ui.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "toolkit/containers.h"
#include "toolkit/handler.h"

namespace toolkit {

class Button : public Control {
  public:
    explicit Button(std::string_view text, std::function<void()> on_clicked = {},
                    States states = {});

    uiButton* button() const;
    std::string text() const;
    void text(std::string_view text);

    virtual void on_clicked() {}
    // An empty f changes nothing; else f becomes the handler (with a new registration).
    void set_on_clicked(std::function<void()> f);
    void clicked();

    size_t registrations() const { return callbacks_.size(); }

  private:
    void register_clicked();
    detail::Handler<void> on_clicked_;
    detail::Callbacks callbacks_;
};

}  // namespace toolkit
