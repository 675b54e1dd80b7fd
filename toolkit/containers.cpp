/*
 * Keeps a tree of C++ controls in step with the toolkit's own tree of widgets. Each control holds
 * a pointer to its toolkit object, its parent and a list of children; the containers change the
 * toolkit side first and then record the change with adopt() or release(). A control that moves is
 * first taken out of its old container by prepare_child(). Once a toolkit object is gone, the
 * pointers of its whole subtree are cleared, and later calls that need the object throw instead of
 * using a dead pointer.
 */
#include "toolkit/containers.h"

#include <algorithm>
#include <stdexcept>

#include "toolkit/library.h"
#include "toolkit/values.h"

namespace toolkit {

using detail::from_toolkit;
using detail::to_toolkit;
using detail::truncate_to_int;

// ---- Control -----------------------------------------------------------------------------------

Control::Control(States states) : states_(states) {}

// Cuts the C++ links in both directions, so neither the children nor the parent keep a pointer to
// this object. A child that meanwhile has another parent keeps it. The toolkit object is not
// touched here; destroy() is the call for that.
Control::~Control() {
    for (Control* child : children_) {
        if (child->parent_ == this) child->parent_ = nullptr;
    }
    if (parent_) {
        auto& siblings = parent_->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

// Has to run after created(), because enabled() and visible() do nothing while there is no toolkit
// object. A state that was not given leaves the toolkit's default.
void Control::apply_states() {
    if (states_.enabled) enabled(*states_.enabled);
    if (states_.visible) visible(*states_.visible);
}

// The gate for calls that need the toolkit object: it throws rather than pass a null pointer on.
uiControl* Control::live() const {
    if (!ctrl_) throw std::logic_error("The control has no toolkit object (destroyed or not made)");
    return ctrl_;
}

uintptr_t Control::handle() const {
    return api().uiControlHandle(live());
}

bool Control::enabled() const {
    return ctrl_ && api().uiControlEnabled(ctrl_) != 0;
}

// Asks for the current state first, so the toolkit is called only for a real change.
void Control::enabled(bool on) {
    if (!ctrl_) return;
    bool now = api().uiControlEnabled(ctrl_) != 0;
    if (on && !now) api().uiControlEnable(ctrl_);
    if (!on && now) api().uiControlDisable(ctrl_);
}

bool Control::visible() const {
    return ctrl_ && api().uiControlVisible(ctrl_) != 0;
}

void Control::visible(bool on) {
    if (!ctrl_) return;
    if (on) {
        api().uiControlShow(ctrl_);
    } else {
        api().uiControlHide(ctrl_);
    }
}

// The order matters: the toolkit does not allow destroying a control that still sits in a
// container, so it leaves its parent first. Destroying it takes its toolkit children along, which
// is why the whole subtree then forgets its pointers. A second call finds no object and returns.
void Control::destroy() {
    if (!ctrl_) return;
    leave_container();
    api().uiControlDestroy(ctrl_);
    forget_toolkit_object();
}

// The toolkit side is detached before the release, because Box finds the child's index by its
// place in children_, and release() removes it from there.
void Control::leave_container() {
    if (!parent_) return;
    Control* container = parent_;
    const auto& siblings = container->children_;
    if (std::find(siblings.begin(), siblings.end(), this) == siblings.end()) return;
    container->detach_toolkit_child(*this);
    container->release(*this);
}

void Control::adopt(Control& child) {
    child.parent_ = this;
    children_.push_back(&child);
}

void Control::release(Control& child) {
    children_.erase(std::remove(children_.begin(), children_.end(), &child), children_.end());
    if (child.parent_ == this) child.parent_ = nullptr;
}

void Control::detach_toolkit_child(Control&) {}

// Clears pointers only; the links between parents and children stay, so the C++ tree keeps its
// shape without toolkit objects.
void Control::forget_toolkit_object() {
    ctrl_ = nullptr;
    for (Control* child : children_) child->forget_toolkit_object();
}

// The checks come before the move: a window or a control without a toolkit object throws while the
// child is still in its old container.
uiControl* Control::prepare_child(Control& child) {
    if (dynamic_cast<Window*>(&child)) {
        throw std::invalid_argument("A window cannot be put into a container");
    }
    uiControl* ctrl = child.live();
    child.leave_container();
    return ctrl;
}

uintptr_t handle(const Control& control) {
    return control.handle();
}

uiControl* parent(const Control& control) {
    if (!control.control()) throw std::logic_error("The control has no toolkit object");
    return api().uiControlParent(control.control());
}

uiControl* parent(uiControl* control) {
    if (!control) throw std::invalid_argument("parent() of a null toolkit control");
    return api().uiControlParent(control);
}

// ---- Box ---------------------------------------------------------------------------------------

Box::Box(Orientation orientation, bool padded_on, States states) : Control(states) {
    const Api& a = api();
    uiBox* made =
        orientation == Orientation::horizontal ? a.uiNewHorizontalBox() : a.uiNewVerticalBox();
    created(reinterpret_cast<uiControl*>(made));
    padded(padded_on);
    apply_states();
}

uiBox* Box::box() const {
    return reinterpret_cast<uiBox*>(live());
}

// The box itself is checked first, so a dead box throws before the child has left its old place.
// Both sides append at the end, which keeps a child's position in children_ equal to its toolkit
// index.
void Box::append(Control& control, bool stretchy) {
    uiBox* self = box();
    uiControl* child = prepare_child(control);
    api().uiBoxAppend(self, child, stretchy ? 1 : 0);
    adopt(control);
}

void Box::delete_(int index) {
    uiBox* self = box();
    if (index < 0 || static_cast<size_t>(index) >= children().size()) {
        throw std::out_of_range("The box has no child at index " + std::to_string(index));
    }
    // The reference is taken while the list is unchanged. The child is only removed, not
    // destroyed, and can be put into another container.
    Control& child = *children()[static_cast<size_t>(index)];
    api().uiBoxDelete(self, index);
    release(child);
}

// Turns the child into its toolkit index by its position: the third entry of the list gives 2.
void Box::detach_toolkit_child(Control& child) {
    const auto& list = children();
    auto at = std::find(list.begin(), list.end(), &child);
    if (at != list.end() && control())
        api().uiBoxDelete(box(), static_cast<int>(at - list.begin()));
}

bool Box::padded() const {
    return api().uiBoxPadded(box()) != 0;
}

void Box::padded(bool on) {
    api().uiBoxSetPadded(box(), on ? 1 : 0);
}

// ---- Group -------------------------------------------------------------------------------------

Group::Group(std::string_view title, bool margined_on, States states) : Control(states) {
    created(reinterpret_cast<uiControl*>(api().uiNewGroup(to_toolkit(title).get())));
    margined(margined_on);
    apply_states();
}

uiGroup* Group::group() const {
    return reinterpret_cast<uiGroup*>(live());
}

std::string Group::title() const {
    return from_toolkit(api().uiGroupTitle(group()));
}

void Group::title(std::string_view title) {
    api().uiGroupSetTitle(group(), to_toolkit(title).get());
}

// If the control is already the child of this group, prepare_child() takes it out first and it is
// then set anew.
void Group::set_child(Control& control) {
    uiGroup* self = group();
    uiControl* child = prepare_child(control);
    // The toolkit detaches the old child itself.
    while (!children().empty()) release(*children().front());
    api().uiGroupSetChild(self, child);
    adopt(control);
}

void Group::detach_toolkit_child(Control&) {
    if (control()) api().uiGroupSetChild(group(), nullptr);
}

bool Group::margined() const {
    return api().uiGroupMargined(group()) != 0;
}

void Group::margined(bool on) {
    api().uiGroupSetMargined(group(), on ? 1 : 0);
}

// ---- Window ------------------------------------------------------------------------------------

Window::Window(std::string_view name, WindowOptions options)
    : Control(States{options.enabled, options.visible}) {
    // Without a given size the window starts at 100 x 100. The exact values stay in width_ and
    // height_, while the toolkit gets them cut to whole numbers.
    auto size = options.size.value_or(std::pair<double, double>{100, 100});
    width_ = size.first;
    height_ = size.second;
    int w = truncate_to_int(width_, "The window width");
    int h = truncate_to_int(height_, "The window height");
    const Api& a = api();
    created(reinterpret_cast<uiControl*>(
        a.uiNewWindow(to_toolkit(name).get(), w, h, options.menubar ? 1 : 0)));
    auto* closing_callback = callbacks_.add(
        [this] {
            // The answer tells the toolkit whether to destroy the window. On a nonzero answer the
            // pointers must be cleared before returning, since the toolkit object goes away right
            // after the callback.
            int answer = closing();
            if (!control()) return 0;  // the handler destroyed the window itself: not twice
            if (answer != 0) forget_toolkit_object();  // the toolkit destroys it now
            return answer;
        },
        "on_closing of a Window");
    a.uiWindowOnClosing(window(), detail::trampoline, closing_callback);
    auto* resize_callback = callbacks_.add([this] { resized(); }, "on_resize of a Window");
    a.uiWindowOnContentSizeChanged(window(), detail::trampoline, resize_callback);
    border(options.border);
    margined(options.margined);
    apply_states();
}

uiWindow* Window::window() const {
    return reinterpret_cast<uiWindow*>(live());
}

std::string Window::title() const {
    return from_toolkit(api().uiWindowTitle(window()));
}

void Window::title(std::string_view title) {
    api().uiWindowSetTitle(window(), to_toolkit(title).get());
}

std::pair<int, int> Window::size() const {
    int w = 0, h = 0;
    api().uiWindowContentSize(window(), &w, &h);
    return {w, h};
}

void Window::size(double width, double height) {
    uiWindow* self = window();
    api().uiWindowSetContentSize(self, truncate_to_int(width, "The window width"),
                                 truncate_to_int(height, "The window height"));
}

// The toolkit stores the opposite, borderless, so both the getter and the setter invert the value.
bool Window::border() const {
    return api().uiWindowBorderless(window()) == 0;
}

void Window::border(bool on) {
    api().uiWindowSetBorderless(window(), on ? 0 : 1);
}

bool Window::margined() const {
    return api().uiWindowMargined(window()) != 0;
}

void Window::margined(bool on) {
    api().uiWindowSetMargined(window(), on ? 1 : 0);
}

void Window::set_child(Control& control) {
    uiWindow* self = window();
    uiControl* child = prepare_child(control);
    while (!children().empty()) release(*children().front());
    api().uiWindowSetChild(self, child);
    adopt(control);
}

void Window::detach_toolkit_child(Control&) {
    if (control()) api().uiWindowSetChild(window(), nullptr);
}

// Destroys the window here and answers 0, so the toolkit does not destroy it again. The closing
// callback then finds the pointer cleared and returns 0 as well.
int Window::on_closing() {
    destroy();
    return 0;
}

void Window::set_on_closing(std::function<int()> f) {
    on_closing_.replace(std::move(f));
}

void Window::set_on_resize(std::function<void()> f) {
    on_resize_.replace(std::move(f));
}

int Window::closing() {
    return on_closing_.run([this] { return on_closing(); });
}

void Window::resized() {
    on_resize_.run([this] { on_resize(); });
}

}  // namespace toolkit
