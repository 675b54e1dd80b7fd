// The control base class and the controls that hold others: Box, Group and Window.
#pragma once

#include <ui.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/handler.h"

namespace toolkit {

// Initial states of a control, applied once its toolkit object exists.
struct States {
    std::optional<bool> enabled;
    std::optional<bool> visible;
};

class Control {
  public:
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The toolkit control, or null before creation and after destroy().
    uiControl* control() const { return ctrl_; }
    // The platform's object behind the control, as an address-sized integer.
    uintptr_t handle() const;
    // The container (Box, Group or Window) the control was put into, or null.
    Control* parent() const { return parent_; }

    // Without a toolkit control: false, and setting does nothing. Setting calls the toolkit only
    // when the state changes.
    bool enabled() const;
    void enabled(bool on);
    // Without a toolkit control: false, and setting does nothing. Setting always shows or hides.
    virtual bool visible() const;
    virtual void visible(bool on);
    // Takes the control out of its container first (the toolkit refuses to destroy a child),
    // then destroys it with everything it contains. Nothing without a toolkit control.
    virtual void destroy();

  protected:
    explicit Control(States states = {});
    // Records the toolkit object the subclass made.
    void created(uiControl* ctrl) { ctrl_ = ctrl; }
    void apply_states();
    // The toolkit control, or std::logic_error when it is gone.
    uiControl* live() const;
    // A control about to go into this container: it must exist and be no window; it leaves the
    // container it is in now (the toolkit refuses to move a child that still has a parent).
    static uiControl* prepare_child(Control& child);
    // Container plumbing: `child` now sits in this container at the end of its children.
    void adopt(Control& child);
    // Takes `child` out of the records (the toolkit side is the caller's business).
    void release(Control& child);
    // Records a parent that is no container of ours (a sheet's window).
    void set_parent(Control* parent) { parent_ = parent; }
    const std::vector<Control*>& children() const { return children_; }
    // The toolkit call that takes `child` out of this container.
    virtual void detach_toolkit_child(Control& child);
    // The toolkit destroyed this control (and so its children): forget the pointers.
    void forget_toolkit_object();

  private:
    // Out of the container it sits in, toolkit side included.
    void leave_container();
    uiControl* ctrl_ = nullptr;
    Control* parent_ = nullptr;
    std::vector<Control*> children_;
    States states_;
};

uintptr_t handle(const Control& control);
uiControl* parent(const Control& control);
uiControl* parent(uiControl* control);

class Box : public Control {
  public:
    enum class Orientation { horizontal, vertical };
    explicit Box(Orientation orientation, bool padded = true, States states = {});

    uiBox* box() const;
    void append(Control& control, bool stretchy = false);
    // Takes the child at `index` out of the box without destroying it; std::out_of_range for an
    // index that holds no child.
    void delete_(int index);
    bool padded() const;
    void padded(bool on);
    Box& operator+=(Control& control) {
        append(control);
        return *this;
    }
    Box& operator+(Control& control) {
        append(control);
        return *this;
    }

  protected:
    void detach_toolkit_child(Control& child) override;
};

class HorizontalBox : public Box {
  public:
    explicit HorizontalBox(bool padded = true, States states = {})
        : Box(Orientation::horizontal, padded, states) {}
};

class VerticalBox : public Box {
  public:
    explicit VerticalBox(bool padded = true, States states = {})
        : Box(Orientation::vertical, padded, states) {}
};

class Group : public Control {
  public:
    explicit Group(std::string_view title, bool margined = false, States states = {});

    uiGroup* group() const;
    std::string title() const;
    void title(std::string_view title);
    void set_child(Control& control);
    bool margined() const;
    void margined(bool on);
    Group& operator+=(Control& control) {
        set_child(control);
        return *this;
    }
    Group& operator+(Control& control) {
        set_child(control);
        return *this;
    }

  protected:
    void detach_toolkit_child(Control& child) override;
};

struct WindowOptions {
    std::optional<std::pair<double, double>> size;  // absent: 100 × 100
    bool menubar = false;
    bool border = true;
    bool margined = true;
    std::optional<bool> enabled;
    std::optional<bool> visible;
};

// Not shown by construction: the owner shows it with visible(true).
class Window : public Control {
  public:
    explicit Window(std::string_view name, WindowOptions options = {});

    uiWindow* window() const;
    // The size given at creation.
    double width() const { return width_; }
    double height() const { return height_; }

    std::string title() const;
    void title(std::string_view title);
    // The content area in whole pixels.
    std::pair<int, int> size() const;
    // Truncated toward zero; std::invalid_argument outside the integer range.
    void size(double width, double height);
    void size(std::pair<double, double> size) { this->size(size.first, size.second); }
    bool border() const;
    void border(bool on);
    bool margined() const;
    void margined(bool on);
    void set_child(Control& control);
    Window& operator+=(Control& control) {
        set_child(control);
        return *this;
    }
    Window& operator+(Control& control) {
        set_child(control);
        return *this;
    }

    // The user asks to close the window: not 0 lets the toolkit destroy it, 0 keeps it. The
    // default destroys the window itself and answers 0. A handler that throws is reported and
    // answers 0 (the window stays); one that destroyed the window answers 0 whatever it returned,
    // so that the toolkit does not destroy it twice.
    virtual int on_closing();
    virtual void on_resize() {}
    void set_on_closing(std::function<int()> f);
    void set_on_resize(std::function<void()> f);
    int closing();
    void resized();

    size_t registrations() const { return callbacks_.size(); }

  protected:
    void detach_toolkit_child(Control& child) override;

  private:
    double width_;
    double height_;
    detail::Handler<int> on_closing_;
    detail::Handler<void> on_resize_;
    detail::Callbacks callbacks_;
};

}  // namespace toolkit
