// Requests against the platform layer's inventory, from a fresh inventory to an uninstalled
// extension. This program runs inside "Request Probe.app", which carries a stand-in extension.
#include <gtest/gtest.h>

#include <Foundation/NSBundle.h>
#include <SystemExtensions/SystemExtensionsStore.h>

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "sysext/extensions.h"
#include "counting_app.h"

namespace fs = std::filesystem;

namespace {

const std::string kProbe = "com.plimo.test.probe-extension";

// Runs the main loop (which serves the main dispatch queue) until `done` or 10 s.
bool run_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Running, and not merely waiting to be reaped.
bool alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

// Processes running `program`, found by their executable.
std::vector<long> running_program(const fs::path& program) {
    std::vector<long> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) == program && alive(std::stol(name)))
            out.push_back(std::stol(name));
    }
    return out;
}

// Whether a supervisor keeping the inventory in `state` still runs: it was started by this
// process or by a tool it ran (systemextensionsctl approve), so it is found by its setting.
bool supervisor_running(const fs::path& state) {
    const std::string setting = "PLIMO_SYSEXT_STATE_DIR=" + state.string();
    for (long pid : running_program(sysext_store::system_program("sysextd"))) {
        std::ifstream environment("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        for (std::string entry; std::getline(environment, entry, '\0');)
            if (entry == setting) return true;
    }
    return false;
}

// Counts the times a file in `dir` named `name` is read through: opened for reading and closed.
class ReadsOf {
  public:
    ReadsOf(const fs::path& dir, std::string name)
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
        inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_NOWRITE);
    }
    ~ReadsOf() { close(fd_); }
    // True once the file has been read `n` times since construction; false after 10 s.
    bool wait(int n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen_ < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            alignas(inotify_event) char buf[4096];
            ssize_t len = read(fd_, buf, sizeof buf);
            for (char* at = buf; len > 0 && at < buf + len;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                if (event->len && name_ == event->name) ++seen_;
                at += sizeof(inotify_event) + event->len;
            }
        }
        return true;
    }

  private:
    int fd_;
    std::string name_;
    int seen_ = 0;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ctl_list() {
    return sysext::run_program({sysext::system_program("systemextensionsctl"), "list"})
        .value_or("(failed)");
}

class Requests : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plimo-sysext-test-XXXXXX";
        root = mkdtemp(tmpl);
        setenv("PLIMO_SYSEXT_STATE_DIR", (root / "state").c_str(), 1);
        setenv("PLIMO_APPLICATIONS_DIR", (root / "Applications").c_str(), 1);
        setenv("PLIMO_CAMERA_SERVICE_DIR", (root / "camera").c_str(), 1);
        setenv("PLIMO_APPLICATION_SUPPORT_DIR", (root / "support").c_str(), 1);
        app.extension = app.get_system_extension();
        app.request_delegate =
            std::make_shared<sysext::OSSystemExtensionActivationRequestDelegate>(&app);
        ASSERT_EQ(app.extension, kProbe);
    }
    void TearDown() override {
        // Nothing may outlive the test: clearing the inventory makes the supervisor stop the
        // stand-in and end.
        sysext_store::update([](sysext_store::Inventory& inv) { inv.records.clear(); });
        // Until it has ended it may write the inventory again, under a folder being removed.
        EXPECT_TRUE(run_until([this] { return !supervisor_running(root / "state"); }))
            << "the supervisor did not end once the inventory was empty";
        fs::remove_all(root);
    }
    void developer(bool on) {
        sysext_store::update([on](sysext_store::Inventory& inv) { inv.developer = on; });
    }
    void seed(const std::string& state, bool enabled, bool active,
              const std::string& version = "7") {
        sysext_store::update([&](sysext_store::Inventory& inv) {
            sysext_store::Record r;
            r.teamID = "PLIMOTEAM0";
            r.bundleID = kProbe;
            r.shortVersion = "2.0.0";
            r.bundleVersion = version;
            r.name = "Probe Extension";
            r.state = state;
            r.enabled = enabled;
            r.active = active;
            inv.records.push_back(r);
        });
    }
    fs::path root;
    CountingApp app;
};

TEST_F(Requests, InstallApproveRunUninstallFromAFreshInventory) {
    developer(true);
    EXPECT_EQ(ctl_list(), "0 extension(s)\n");
    app.install_extension();
    ASSERT_TRUE(run_until([&] { return app.approvals == 1; }));
    EXPECT_EQ(ctl_list(),
              "1 extension(s)\n"
              "--- com.apple.system_extension.cmio (Go to 'System Settings > General > Login "
              "Items & Extensions > Camera Extensions' to modify these system extension(s))\n"
              "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n"
              "\t*\tPLIMOTEAM0\tcom.plimo.test.probe-extension (2.0.0/7)\tProbe Extension\t"
              "[activated waiting for user]\n");
    EXPECT_TRUE(app.finished.empty());

    ASSERT_EQ(
        sysext::run_program({sysext::system_program("systemextensionsctl"), "approve", kProbe}),
        "");
    ASSERT_TRUE(run_until([&] { return !app.finished.empty(); }));
    EXPECT_EQ(app.finished, std::vector<long>{OSSystemExtensionRequestResultCompleted});
    EXPECT_EQ(app.restarts, 1);

    // The platform keeps the extension's process running, and starts it again when it is gone.
    long pid = 0;
    auto running = [&] {
        for (const auto& r : sysext_store::load().records)
            if (r.state == sysext_store::kStateActivatedEnabled && r.pid > 0 && alive(r.pid))
                pid = r.pid;
        return pid != 0;
    };
    ASSERT_TRUE(run_until(running));
    long first = pid;
    kill(first, SIGKILL);
    pid = 0;
    ASSERT_TRUE(run_until([&] { return running() && pid != first; }));

    // Installed and active: another install submits nothing.
    EXPECT_EQ(sysext::submit_extension_request(kProbe, true), nullptr);

    app.uninstall_extension();
    ASSERT_TRUE(run_until([&] { return app.finished.size() == 2; }));
    EXPECT_EQ(app.finished[1], OSSystemExtensionRequestResultCompleted);
    EXPECT_EQ(app.restarts, 1) << "a finished deactivation offers no restart";
    EXPECT_FALSE(alive(pid)) << "the extension's process is stopped";
    EXPECT_NE(ctl_list().find("\t\tPLIMOTEAM0\tcom.plimo.test.probe-extension (2.0.0/7)\tProbe "
                              "Extension\t[terminated waiting to uninstall on reboot]\n"),
              std::string::npos);
    EXPECT_TRUE(sysext::list_system_extensions().empty());

    // Not listed any more (terminated): uninstall submits nothing.
    EXPECT_EQ(sysext::submit_extension_request(kProbe, false), nullptr);
}

TEST_F(Requests, ListedButNotActiveSubmitsAndWaitsForTheUser) {
    developer(false);
    fs::create_directories(root / "Applications");
    setenv("PLIMO_APPLICATIONS_DIR",
           fs::path(NSBundle::mainBundle()->bundlePath()).parent_path().c_str(), 1);
    seed("activated waiting for user", false, false);
    EXPECT_EQ(sysext::submit_extension_request(kProbe, false), nullptr)
        << "uninstall needs an active record";
    auto delegate = sysext::submit_extension_request(kProbe, true, app.request_delegate);
    EXPECT_EQ(delegate, app.request_delegate);
    ASSERT_TRUE(run_until([&] { return app.approvals == 1; }));
    EXPECT_TRUE(app.failures.empty());
}

TEST_F(Requests, OutsideTheApplicationsFolderActivationIsRefused) {
    developer(false);
    app.install_extension();
    ASSERT_TRUE(run_until([&] { return !app.failures.empty(); }));
    EXPECT_EQ(app.failures,
              std::vector<long>{OSSystemExtensionErrorUnsupportedParentBundleLocation});
    EXPECT_EQ(app.moves, 1);
    EXPECT_EQ(app.approvals, 0);
    EXPECT_EQ(ctl_list(), "0 extension(s)\n");
}

TEST_F(Requests, AnotherEnabledVersionIsReplacedWithoutAskingAgain) {
    developer(true);
    seed("activated enabled", true, true, "6");
    // Listed and active: install submits nothing, whatever the version.
    EXPECT_EQ(sysext::submit_extension_request(kProbe, true), nullptr);
    // Make it inactive to let the request through to the replacement.
    sysext_store::update([](sysext_store::Inventory& inv) { inv.records[0].active = false; });
    app.install_extension();
    ASSERT_TRUE(run_until([&] { return !app.finished.empty(); }));
    EXPECT_EQ(app.approvals, 0);
    EXPECT_EQ(app.restarts, 1);
    std::string list = ctl_list();
    EXPECT_NE(list.find("(2.0.0/6)\tProbe Extension\t[terminated waiting to uninstall on reboot]"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("*\t*\tPLIMOTEAM0\tcom.plimo.test.probe-extension (2.0.0/7)\tProbe "
                        "Extension\t[activated enabled]"),
              std::string::npos)
        << list;
}

TEST_F(Requests, ARecordWithoutANameIsListedUnderItsIdentifier) {
    sysext_store::update([](sysext_store::Inventory& inv) {
        sysext_store::Record r;
        r.teamID = "PLIMOTEAM0";
        r.bundleID = kProbe;
        r.shortVersion = "2.0.0";
        r.bundleVersion = "7";
        r.state = sysext_store::kStateWaitingForUser;
        r.active = true;
        inv.records.push_back(r);
    });
    EXPECT_NE(ctl_list().find("\t*\tPLIMOTEAM0\t" + kProbe + " (2.0.0/7)\t" + kProbe +
                              "\t[activated waiting for user]\n"),
              std::string::npos)
        << ctl_list();
    auto inventory = sysext::list_system_extensions();
    ASSERT_EQ(inventory.count(kProbe), 1u) << "the panel would say \"not installed\"";
    EXPECT_EQ(inventory[kProbe].state, "activated waiting for user");
}

// A damaged inventory says nothing about what is installed: the supervisor keeps the extension
// running from the last inventory it read whole, even restarts it, and writes nothing over the
// damage; once the file is whole again everything goes on from it.
TEST_F(Requests, ADamagedInventoryStopsNothing) {
    const fs::path program = fs::canonical(
        fs::path(NSBundle::mainBundle()->bundlePath()) / "Contents/Library/SystemExtensions" /
        (kProbe + ".systemextension") / "Contents/MacOS/probe-extension");
    sysext_store::update([&](sysext_store::Inventory& inv) {
        sysext_store::Record r;
        r.teamID = "PLIMOTEAM0";
        r.bundleID = kProbe;
        r.shortVersion = "2.0.0";
        r.bundleVersion = "7";
        r.name = "Probe Extension";
        r.state = sysext_store::kStateActivatedEnabled;
        r.enabled = r.active = true;
        r.path = program.parent_path().parent_path().parent_path().string();
        r.executable = program.string();
        inv.records.push_back(r);
    });
    sysext_store::ensure_supervisor();
    long pid = 0;
    auto recorded_running = [&] {
        for (const auto& r : sysext_store::load().records)
            if (r.pid > 0 && alive(r.pid)) pid = r.pid;
        return pid != 0;
    };
    ASSERT_TRUE(run_until(recorded_running));

    const fs::path file = root / "state" / "inventory.json";
    const std::string whole = read_file(file);
    std::string far_too_large = "{\"developer\": false, \"extensions\": [";
    for (int i = 0; i < 30000; ++i) {
        far_too_large += (i ? ", " : "") + std::string("{\"bundleID\": \"com.example.extension") +
                         std::to_string(i) +
                         "\", \"teamID\": \"EXAMPLE000\", \"state\": "
                         "\"activated enabled\", \"path\": \"/Applications/Example.app/Contents/"
                         "Library/SystemExtensions/com.example.extension.systemextension\"}";
    }
    far_too_large += "]}\n";
    ASSERT_GT(far_too_large.size(), sysext_store::kMaxInventoryBytes);
    const struct {
        const char* what;
        std::string bytes;
    } damages[] = {
        {"cut short by a writer that does not rename", whole.substr(0, whole.size() / 2)},
        {"emptied", ""},
        {"not an object", "[1, 2, 3]\n"},
        {"a field of the wrong kind", "{\"developer\": \"yes\", \"extensions\": []}\n"},
        {"30,000 records, far more than any machine has", far_too_large},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        {
            ReadsOf reads(file.parent_path(), file.filename());
            write_file(file, damage.bytes);
            // The supervisor reads the inventory every 200 ms: three reads see the damage.
            ASSERT_TRUE(reads.wait(3)) << "the supervisor stopped reading the inventory";
        }
        EXPECT_TRUE(alive(pid)) << "the extension was stopped";
        EXPECT_EQ(running_program(program), std::vector<long>{pid});
        EXPECT_EQ(sysext::run_program({sysext::system_program("systemextensionsctl"), "list"}),
                  std::nullopt)
            << "the tool listed a damaged inventory";
        EXPECT_TRUE(read_file(file) == damage.bytes) << "the damaged file was written over";
        write_file(file, whole);
    }

    // The extension ends while the file is damaged: it is started again all the same, and its
    // new process is recorded once the file is whole.
    write_file(file, whole.substr(0, whole.size() / 2));
    const long first = pid;
    kill(first, SIGKILL);
    std::vector<long> now;
    ASSERT_TRUE(run_until([&] {
        now = running_program(program);
        return now.size() == 1 && now[0] != first;
    })) << "the extension was not started again";
    fs::path tmp = file;
    write_file(tmp += ".whole", whole);
    fs::rename(tmp, file);
    pid = 0;
    ASSERT_TRUE(run_until([&] { return recorded_running() && pid == now[0]; }));

    // Starting afresh works on a damaged inventory too.
    write_file(file, "{");
    EXPECT_EQ(sysext::run_program({sysext::system_program("systemextensionsctl"), "reset"}), "");
    EXPECT_EQ(ctl_list(), "0 extension(s)\n");
}

// The recorded process of an extension comes from a file anyone may have written: a number no
// process can have counts as none (a fuzzer found a huge one cast out of range); anything but a
// number is damage.
TEST_F(Requests, APidNoProcessCanHaveCountsAsNone) {
    const fs::path inventory_file = fs::path(sysext_store::state_dir()) / "inventory.json";
    struct Case {
        const char* pid;
        long read;
    };
    for (const Case& c : {Case{"4242", 4242}, Case{"0", 0}, Case{"-1", 0}, Case{"12.5", 0},
                          Case{"4294967297", 0}, Case{"18446744073709551615", 0},
                          Case{"4242111111111111111111111111111111111111", 0}, Case{"1e300", 0}}) {
        SCOPED_TRACE(c.pid);
        write_file(inventory_file,
                   std::string(R"({"extensions": [{"bundleID": "x", "pid": )") + c.pid + "}]}");
        const auto inventory = sysext_store::load();
        ASSERT_EQ(inventory.records.size(), 1u);
        EXPECT_EQ(inventory.records[0].pid, c.read);
    }
    write_file(inventory_file, R"({"extensions": [{"pid": "4242"}]})");
    EXPECT_THROW(sysext_store::load(), sysext_store::InventoryDamaged);
    write_file(inventory_file, "{}");  // whole again, for the clean-up
}

// A link left where the inventory's new copy would be written (the name its writer once always
// used) is neither written through nor in the way: the inventory is saved, the linked file kept.
TEST_F(Requests, ASaveNeverWritesThroughALink) {
    const fs::path inventory_file = fs::path(sysext_store::state_dir()) / "inventory.json";
    const fs::path beside = fs::path(inventory_file) += ".tmp";
    const fs::path victim = root / "victim";
    for (bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        write_file(victim, "keep me");
        if (symbolic)
            fs::create_symlink(victim, beside);
        else
            fs::create_hard_link(victim, beside);
        developer(symbolic);
        EXPECT_EQ(read_file(victim), "keep me");
        EXPECT_FALSE(fs::is_symlink(inventory_file));
        EXPECT_EQ(sysext_store::load().developer, symbolic);
        fs::remove(beside);
    }
}

// The panel's refresh, once a second: `systemextensionsctl list` runs only when the inventory
// file is not the one it last listed, and the first read after any change shows the change, however
// soon after the last one it comes.
TEST_F(Requests, ThePanelListsAgainOnlyWhenTheInventoryChanged) {
    seed(sysext_store::kStateWaitingForUser, false, true);
    int listings = 0;
    sysext::InventoryReader reader(sysext_store::inventory_path(), [&] {
        ++listings;
        return sysext::try_list_system_extensions();
    });
    auto shown = [&] { return sysext::SysExtView::look(kProbe, reader.read()).status; };
    const std::string waiting = "Status: installed, not enabled";
    const std::string enabled = "Status: installed and enabled";
    const std::string none = "Status: not installed";

    EXPECT_EQ(shown(), waiting);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(shown(), waiting);
    EXPECT_EQ(listings, 1) << "the program ran again for an unchanged inventory";

    auto enable = [](bool on) {
        sysext_store::update([on](sysext_store::Inventory& inv) {
            inv.records.at(0).enabled = on;
            inv.records.at(0).state =
                on ? sysext_store::kStateActivatedEnabled : sysext_store::kStateWaitingForUser;
        });
    };
    // Changes within one clock tick of each other: each is a new file, so each is listed.
    enable(true);
    EXPECT_EQ(shown(), enabled);
    enable(false);
    EXPECT_EQ(shown(), waiting);
    enable(true);
    EXPECT_EQ(shown(), enabled);
    EXPECT_EQ(shown(), enabled);
    EXPECT_EQ(listings, 4);

    // A removed inventory is a change too.
    fs::remove(root / "state" / "inventory.json");
    EXPECT_EQ(shown(), none);
    EXPECT_EQ(shown(), none);
    EXPECT_EQ(listings, 5);

    // A listing that fails (here: the program refuses a damaged file) is not kept: every read
    // tries again until the file is whole.
    write_file(root / "state" / "inventory.json", "{\"extensions\": [");
    EXPECT_EQ(shown(), none);
    EXPECT_EQ(shown(), none);
    EXPECT_EQ(listings, 7);
    sysext_store::reset();
    seed(sysext_store::kStateActivatedEnabled, true, true);
    EXPECT_EQ(shown(), enabled);
    EXPECT_EQ(shown(), enabled);
    EXPECT_EQ(listings, 8);
}

TEST(Programs, AListingBeyondTheBoundIsCutOffAndCountsAsFailed) {
    // `yes` prints without end: the read stops at the bound and the program is ended.
    EXPECT_EQ(sysext::run_program({"/usr/bin/yes"}, 1 << 20), std::nullopt);
    EXPECT_EQ(sysext::run_program({"/bin/echo", "short"}, 1 << 20), "short\n");
}

TEST_F(Requests, OpenGetsAPathWithSpacesAndQuotesIntact) {
    fs::path app_dir = root / "My \"Quoted\" App's $(folder)" / "Probe.app";
    fs::create_directories(app_dir / "Contents/MacOS");
    fs::path marker = root / "started";
    std::ofstream(app_dir / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
           "<string>probe</string></dict></plist>";
    std::ofstream(app_dir / "Contents/MacOS/probe")
        << "#!/bin/sh\nprintf '%s' \"$0\" > '" << marker.string() << "'\n";
    fs::permissions(app_dir / "Contents/MacOS/probe", fs::perms::owner_all);
    ASSERT_TRUE(sysext::run_program({sysext::system_program("open"), "-n", app_dir.string()}));
    ASSERT_TRUE(run_until([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
    std::ifstream in(marker);
    std::string started((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(started, (app_dir / "Contents/MacOS/probe").string());
    EXPECT_FALSE(
        sysext::run_program({sysext::system_program("open"), "-n", (root / "none").string()}));
}

}  // namespace
