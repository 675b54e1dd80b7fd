/*
 * Shows the phone's picture above a row of connection texts. A background thread polls the host,
 * packs what it finds into a Pass and queues it for the UI thread, where apply writes the labels
 * and empties the preview when needed. A one-second timer and on_resize both call resize, which
 * fits the window to the picture. The thread touches no control itself, and cleanup or the
 * destructor joins it before the members go.
 */
#include "main_window.h"

#include <chrono>
#include <cmath>

#include "base/log.h"
#include "base/translate.h"
#include "views/appkit_glue.h"

namespace {

std::pair<std::size_t, std::size_t> size_of(IOSurfaceRef surface) {
    return {IOSurfaceGetWidth(surface), IOSurfaceGetHeight(surface)};
}

}  // namespace

CameraView::CameraView(WindowHost& app) : toolkit::Group("Camera View", false), app_(app) {
    box_without_title(*this);
}

void CameraView::clear() {
    preview_set_contents(*this, nullptr);
}

void CameraView::update(const cf::Ref<IOSurfaceRef>& surface) {
    if (!surface) {
        clear();
        return;
    }
    surface_ = surface;
    // The surface is already stored, so surface() gives it even when there is no layer to draw on.
    if (!preview_has_layer(*this)) return;
    // Runs for the first picture and again after a clear, as both find the layer empty.
    if (!preview_contents(*this)) preview_prepare_layer(*this);
    if (preview_contents(*this) != surface.get()) {
        preview_set_contents(*this, surface.get());
        preview_corner_radius(*this, 5);
    }
}

ConfigView::ConfigView(WindowHost& app)
    : toolkit::HorizontalBox(true),
      connect_to(_("Connect to") + ":"),
      ip(toolkit::EntryOptions{.text = app.phone_host()}),
      app_(app) {
    ip.set_on_changed([this] { app_.config(); });
    append(connect_to);
    append(ip);
    append(status);
    append(spacer, true);
    append(peer);
    append(size);
}

void ConfigView::clear() {
    peer.text("");
    size.text("");
}

void ConfigView::update(std::optional<std::string> ip_text, std::optional<std::string> status_text,
                        std::optional<std::string> peer_text,
                        std::optional<std::string> size_text) {
    if (ip_text) ip.text(*ip_text);
    if (status_text) status.text(*status_text);
    if (peer_text) peer.text(*peer_text);
    if (size_text) size.text(*size_text);
}

MainWindow::MainWindow(WindowHost& app, const std::string& window_name, SizeF size)
    : views::Window(window_name, toolkit::WindowOptions{.size = size, .menubar = true}),
      name(window_name),
      camera_view(app),
      config_view(app),
      app_(app) {
    window_center(*this);
    window_set_content_min_size(*this, {500, 500});
    if (auto screen = window_screen_visible_size(*this)) window_set_max_size(*this, *screen);
    set_child(box);
    // The preview takes whatever height the address row leaves, as the group does where the
    // toolkit's boxes give spare room to their groups; the row keeps its natural height.
    box.append(camera_view, true);
    box.append(config_view);
    sysext_view = app.make_sysext_view();
    if (sysext_view) {
        // Shown as View > System Extension is ticked.
        const auto& menus = app.menu_table();
        auto view = menus.find(_("View"));
        // Also the answer when the menu or its item does not exist.
        bool shown = true;
        if (view != menus.end() && view->second->items().count(_("System Extension")))
            shown = view->second->item(_("System Extension")).checked();
        sysext_view->visible(shown);
        box.append(*sysext_view);
    }
    timer_.after(1.0, [this] { return resize(); });
    // Started last: the thread reads app_, stop_ and alive_, which must be initialized by then.
    refresh_ = std::thread([this] { update(); });
}

MainWindow::~MainWindow() {
    stop_ = true;
    if (refresh_.joinable()) refresh_.join();
    *alive_ = false;
}

void MainWindow::clear() {
    camera_view.clear();
    config_view.clear();
}

void MainWindow::update() {
    std::optional<Pass> last;
    while (!stop_) {
        const PhoneLinkView link = app_.phone_link();
        Pass pass{};
        pass.connected_slot = link.connected_slot;
        pass.status = link.status;
        // A comparison of translated texts: the host has to give the status through the same
        // translation, or a live link counts as not connected and its preview is cleared.
        if (pass.status == _("Connected")) {
            // Our own reference keeps the picture alive while its size is read.
            if (auto picture = app_.current_surface()) {
                auto [w, h] = size_of(picture.get());
                pass.size = std::to_string(w) + "\u00d7" + std::to_string(h);
            }
        } else {
            pass.clear_preview = true;
            pass.size = "";
        }
        // The labels only change when their text does; the preview has to be emptied again
        // whenever the tick may have shown a picture meanwhile.
        if (pass != last || !pass.connected_slot || pass.clear_preview) {
            // The lambda copies the shared pointer, so the flag outlives the window; it is tested
            // on the UI thread before this is used.
            toolkit::queue_main([this, alive = alive_, pass] {
                if (*alive) apply(pass);
            });
            last = pass;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void MainWindow::apply(const Pass& pass) {
    // Passes can repeat while nothing changes, so the old texts are kept to log only real changes.
    std::string status_before = config_view.status.text(), size_before = config_view.size.text();
    if (!pass.connected_slot) clear();
    config_view.update(std::nullopt, pass.status);
    if (pass.size) config_view.update(std::nullopt, std::nullopt, std::nullopt, *pass.size);
    if (pass.clear_preview && preview_contents(camera_view)) camera_view.clear();
    // What the window shows, for whoever reads the debug log.
    if (config_view.status.text() != status_before)
        log_debug("status label: ", config_view.status.text());
    if (config_view.size.text() != size_before) log_debug("size label: ", config_view.size.text());
}

void MainWindow::on_resize() {
    auto picture = app_.current_surface();
    if (!picture) return;
    auto [w, h] = size_of(picture.get());
    if (w == 0 || h == 0) return;
    resize();
}

int MainWindow::resize(std::optional<SizeF> size) {
    if (!*alive_) return 0;
    SizeF picture;
    if (size) {
        picture = *size;
    } else {
        auto current = app_.current_surface();
        if (!current) return 1;
        auto [w, h] = size_of(current.get());
        picture = {double(w), double(h)};
    }
    auto [w, h] = picture;
    // Skipped before the division by w; answering 1 keeps the timer repeating.
    if (w == 0 || h == 0 || !std::isfinite(w) || !std::isfinite(h)) return 1;

    auto [a, b] = window_content_view_size(*this);
    auto [c, d] = box_frame_size(camera_view);
    // The height taken by whatever is not the preview. With a 1920 by 1080 picture, a content view
    // of 800 by 600 and a preview of 800 by 560, py is 40 and the new height is 800 * 1080 / 1920
    // + 40 = 490.
    double py = b - d;
    this->size(a, c * h / w + py);

    auto [fa, fb] = window_frame_size(*this);
    auto [c2, d2] = box_frame_size(camera_view);
    // What the frame adds around the preview, read again after the resize. With mx 0, my 68 and a
    // screen of 1440 by 900, a 1920 by 1080 picture fits 1440 by 832 at scale 0.75, so the limit
    // is 1440 by 878.
    double mx = fa - c2, my = fb - d2;
    if (auto screen = window_screen_visible_size(*this)) {
        auto [sw, sh] = *screen;
        auto [fw, fh] = fit({w, h}, {sw - mx, sh - my});
        window_set_max_size(*this, {std::floor(fw + mx), std::floor(fh + my)});
    }
    return 1;
}

// The join comes first, so no pass is queued after it; those already waiting find the flag false
// and cannot refill what was cleared.
void MainWindow::cleanup() {
    stop_ = true;
    if (refresh_.joinable()) refresh_.join();
    clear();
    *alive_ = false;
}
