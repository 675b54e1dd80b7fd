#include "plimo.h"

#include <AppKit/AppKit.h>
#include <StoreKit/StoreKit.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <system_error>

#include "app/state_file.h"
#include "base/log.h"
#include "base/translate.h"

std::optional<std::filesystem::path> find_datadir(const std::optional<std::string>& identifier,
                                                  const std::vector<std::string>& support_dirs) {
    if (!identifier || identifier->empty()) return std::nullopt;
    std::optional<std::filesystem::path> found;
    for (const auto& dir : support_dirs) {
        std::error_code error;
        if (!std::filesystem::is_directory(dir, error)) continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / *identifier;
        std::filesystem::create_directories(candidate, error);
        if (error || !std::filesystem::is_directory(candidate)) {
            // Keep what an earlier folder gave rather than name a folder that is not there.
            log_debug("cannot create ", candidate.string(), ": ", error.message());
            continue;
        }
        found = candidate;
    }
    return found;
}

namespace {

// Tests only: a PLIMO_TEST_* variable naming milliseconds (0 to `max_ms`) that stands in for one of
// the product's periods, which tests would otherwise wait out again and again.
std::optional<double> test_override_s(const char* name, long max_ms) {
    const char* ms = std::getenv(name);
    if (!ms) return std::nullopt;
    char* end = nullptr;
    long value = std::strtol(ms, &end, 10);
    if (end == ms || *end != '\0' || value < 0 || value > max_ms) return std::nullopt;
    return value / 1000.0;
}

Net::Timing net_timing() {
    Net::Timing timing;
    timing.connect_pause_s =
        test_override_s("PLIMO_TEST_CONNECT_PAUSE_MS", 60000).value_or(timing.connect_pause_s);
    timing.silence_limit_s =
        test_override_s("PLIMO_TEST_SILENCE_LIMIT_MS", 60000).value_or(timing.silence_limit_s);
    return timing;
}

}  // namespace

bool debug_wanted(bool stderr_is_terminal, const char* debug_variable) {
    return stderr_is_terminal || (debug_variable && *debug_variable);
}

App::App() : bundle(NSBundle::mainBundle()) {
    datadir = find_datadir(
        bundle ? bundle->bundleIdentifier() : std::nullopt,
        NSSearchPathForDirectoriesInDomains(NSApplicationSupportDirectory, NSUserDomainMask, true));
}

localisation::Locale App::locale() const {
    auto languages = NSLocale::preferredLanguages();
    std::optional<std::string> preferred;
    if (!languages.empty()) preferred = languages.front();
    return localisation::split_locale(preferred, NSLocale::currentLocale()->localeIdentifier());
}

void App::about() {
    NSApplication::sharedApplication()->orderFrontStandardAboutPanel();
}

Plimo::Plimo() {
    // The toolkit first: every window, menu and timer needs it.
    ui_ = std::make_unique<toolkit::UI>();
    ui_->set_on_should_quit([this] { return on_should_quit(); });
    // Before the first timer: the toolkit leaves a SIGINT handler that is already there alone.
    quit_on_signals();

    statefile_ = state_file::path_for(app_.datadir);
    state_ = state_file::load(statefile_);

    debug_ = debug_wanted(isatty(STDERR_FILENO), std::getenv("DEBUG"));
    configure_logging(debug_ ? LogLevel::debug : LogLevel::info);
    log_info("debug=", debug_ ? "True" : "False");
    log_info(app_.bundle ? app_.bundle->description() : std::string("no main bundle"));

    // Everything made from here on is translated: the menus and the window come later for that.
    auto user_locale = app_.locale();
    log_info("locale=", localisation::describe(user_locale));
    localisation::bind(user_locale.language);

    // Pictures in two 4:2:0 planes, as a hardware decoder hands them: the turn converts them to
    // BGRA in the same pass, and a decoded 3840x2160 picture holds 12 MB instead of 33.
    video_ = std::make_unique<Video>(0, 0, 0, 60, ColorFormat::YUV420SP);
    // Decoding and conversion on libzelk's own thread, as a hardware decoder works beside the
    // UI thread: a late tick then delays no picture's decoding.
    if (!tick_.decode_beside()) log_debug("libzelk decodes in the frame tick");
    // Before the reader starts: it wakes the tick as each unit completes.
    tick_.wake_on_complete_units();
    // The connection before the window: the address entry starts from its host. The reader
    // appends to the tick's receive buffer.
    net_ = std::make_unique<Net>(tick_.buffer(), port_, net_timing());

    // Menus before the window: the toolkit takes menus only before its first window.
    auto file = std::make_unique<toolkit::Menu>(_("File"));
    file->append({.type = "Quit"});
    menus_[file->name()] = std::move(file);
    auto view = std::make_unique<toolkit::Menu>(_("View"));
    view->append(
        {.name = _("System Extension"), .type = "Check", .on_clicked = [this] { this->view(); }});
    menus_[view->name()] = std::move(view);
    auto help = std::make_unique<toolkit::Menu>(_("Help"));
    help->append({.type = "About", .on_clicked = [this] { about(); }});
    menus_[help->name()] = std::move(help);

    // The carried extension and the delegate of its requests, before the window's panel.
    extensions_.extension = extensions_.get_system_extension();
    extensions_.request_delegate =
        std::make_shared<sysext::OSSystemExtensionActivationRequestDelegate>(&extensions_);

    window_ = std::make_unique<MainWindow>(*this, _("Plimo Phone Webcam"), SizeF{480, 480});
    window_->set_on_closing([this] { return on_closing(); });
    window_->visible(true);

    // One read of the inventory picks the panel's visibility and the keyboard focus.
    extensions_.choose_extension_focus(sysext::list_system_extensions(), window_->config_view.ip);
}

void Plimo::start() {
    timer_.after(0.1, [this] { return init_config(); });
    // The frame tick, its turns and the camera's feed on a queue of their own, beside the UI
    // thread: a late UI thread then delays only the preview.
    tick_.run_beside();

    // Device discovery and the sink queue's set-up run on their own threads from here on.
    feed_.start();

    // The first start after five counted runs asks for a review, once.
    if (state_file::review_due(state_))
        timer_.after(review_delay_s(), [this] { return request_review(); });
}

void Plimo::run() {
    ui_->main();
}

Plimo::~Plimo() {
    if (!stop_) cleanup();
}

int Plimo::init_config() {
    if (stop_) return 0;
    if (window_->config_view.ip.text().empty()) {
        if (auto local = get_local_ip_address()) {
            window_->config_view.update(address_prefix(*local));
            log_debug("address proposed: ", window_->config_view.ip.text());
            return 0;
        }
    }
    return 1;
}

std::unique_ptr<toolkit::Control> Plimo::make_sysext_view() {
    auto panel = std::make_unique<sysext::SysExtView>(extensions_);
    extensions_.panel = panel.get();
    return panel;
}

toolkit::Item* Plimo::CameraExtension::sysext_menu_item() {
    auto view = plimo_.menus_.find(_("View"));
    if (view == plimo_.menus_.end() || !view->second->items().count(_("System Extension")))
        return nullptr;
    return &view->second->item(_("System Extension"));
}

void Plimo::config() {
    net_->configure(window_->config_view.ip.text());
}

void Plimo::save() {
    if (!state_file::save(state_, statefile_, app_.datadir)) {
        log_debug("cannot write ", statefile_.string());
    }
}

double Plimo::review_delay_s() {
    return test_override_s("PLIMO_TEST_REVIEW_DELAY_MS", 60000).value_or(10);
}

int Plimo::request_review() {
    SKStoreReviewController::requestReview();
    return 0;
}

int Plimo::on_should_quit() {
    save();
    cleanup();
    return 1;
}

int Plimo::on_closing() {
    save();
    cleanup();
    ui_->quit();
    return 0;
}

void Plimo::quit_on_signals() {
    for (int signal_number : {SIGTERM, SIGINT}) {
        // Ignored first, as signal sources want, so the default action cannot end the run early.
        signal(signal_number, SIG_IGN);
        dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL,
                                                          static_cast<uintptr_t>(signal_number), 0,
                                                          dispatch_get_main_queue());
        if (!source) {
            signal(signal_number, SIG_DFL);
            continue;
        }
        dispatch_source_set_event_handler(
            source, [this, signal_number] { quit_for_signal(signal_number); });
        dispatch_resume(source);
        signal_sources_.push_back(source);
    }
}

void Plimo::quit_for_signal(int signal_number) {
    if (stop_) return;  // already on the way out
    log_info("quitting on signal ", signal_number);
    on_closing();
}

void Plimo::cleanup() {
    // Timers end at their next call; no more pictures are fetched.
    stop_ = true;
    tick_.stop_waking();
    // No picture reaches the camera's feed or the window after this.
    tick_.stop_rendering();
    // No new bytes or connections while the window goes.
    net_->cleanup();
    // The refresh thread has ended when this returns, so nothing touches the window after.
    window_->cleanup();
    extensions_.destroy_sheets();
    window_->destroy();
}

int Plimo::enqueue(IOSurfaceRef surface) {
    return feed_.enqueue(surface);
}

void Plimo::join_camera() {
    feed_.join();
}

Plimo::Tick::Tick(Plimo& plimo) : FrameTick(std::make_shared<ReceiveBuffer>()), plimo_(plimo) {}

bool Plimo::Tick::stopped() const {
    return plimo_.stop_;
}

std::pair<const std::uint8_t*, std::size_t> Plimo::Tick::decode_frame(const NALU& unit) {
    return plimo_.video_->decode_frame(unit.buffer());
}

IOSurfaceRef Plimo::Tick::decoded_surface() {
    return static_cast<IOSurfaceRef>(plimo_.video_->iosurface());
}

bool Plimo::Tick::decoder_gap() {
    return plimo_.video_->set("gap", 1);
}

bool Plimo::Tick::decoder_partial() {
    return plimo_.video_->set("partial", 1);
}

bool Plimo::Tick::decoder_partial_pending() {
    return plimo_.video_->resumes() && plimo_.video_->get("partial") == 1;
}

double Plimo::Tick::decoder_held_back() {
    if (!plimo_.video_->resumes()) return 0;
    return plimo_.video_->get("withheld") + plimo_.video_->get("damaged");
}

void Plimo::Tick::show(const FrameSurface& surface) {
    // The tick makes it the current picture after.
    plimo_.window_->camera_view.update(surface);
}

void Plimo::Tick::feed(const FrameSurface& surface) {
    plimo_.enqueue(surface.get());
}

bool Plimo::Tick::decoder_beside(void (*ready)(void*), void* context) {
    return plimo_.video_->decode_beside(ready, context);
}

std::pair<const std::uint8_t*, std::size_t> Plimo::Tick::collect_frame() {
    if (!plimo_.video_->beside()) return {nullptr, 0};
    return plimo_.video_->take_frame();
}

double Plimo::Tick::decoder_backlog() {
    return plimo_.video_->beside() ? plimo_.video_->get("backlog") : 0;
}

void Plimo::Tick::decoder_tag(int rotation) {
    plimo_.video_->set("tag", rotation);
}

std::optional<int> Plimo::Tick::decoded_rotation() {
    if (!plimo_.video_->resumes()) return std::nullopt;
    try {
        return static_cast<int>(plimo_.video_->get("tag"));
    } catch (const std::invalid_argument&) {
        return std::nullopt;  // a libzelk from before tags: the rotation in force
    }
}

void Plimo::Tick::rotation_changed() {
    // One refit, once the turned picture is current; a later change schedules its own.
    plimo_.timer_.after(0.01, [this] {
        if (!plimo_.stop_) plimo_.window_->resize();
        return 0;
    });
}
