/*
 * Carries out extension requests against the shared inventory and tells each request's delegate
 * how they end. submitRequest puts the request in a pending set and runs activate or deactivate on
 * the request's queue. These change the inventory under its lock, then wait for the user's
 * approval or the process's exit by scheduling a later look, so the queue is not blocked
 * meanwhile. A request ends in finish or fail, which take it out of the pending set before calling
 * the delegate.
 */
#include <SystemExtensions/SystemExtensions.h>
#include <SystemExtensions/SystemExtensionsStore.h>

#include <Foundation/NSBundle.h>
#include <Foundation/NSFileManager.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "base/mutex.h"

#ifndef PLIMO_TEAM_ID
// Used when the build defines no team. find_carried writes it into the record, without looking in
// the bundle for one.
#define PLIMO_TEAM_ID "PLIMOTEAM0"
#endif

namespace fs = std::filesystem;
using sysext_store::Inventory;
using sysext_store::Record;

namespace {

std::string address_of(const void* p) {
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

// Requests between submission and their finishing call; the manager holds them.
base::Mutex pending_lock;  // submitRequest may come from any thread
// The reference is good only while pending_lock is held. The shared pointers keep a request alive
// until forget, even when the application drops its own. Submitting the same request twice leaves
// one entry.
std::set<OSSystemExtensionRequestPtr>& pending() REQUIRES(pending_lock) {
    static std::set<OSSystemExtensionRequestPtr> set;
    return set;
}

void forget(const OSSystemExtensionRequestPtr& request) {
    base::MutexLock guard(pending_lock);
    pending().erase(request);
}

// Forgetting comes first, with the lock already released, so a delegate may submit the same
// request again from its callback: no deadlock, and the new entry is not erased afterwards.
void fail(const OSSystemExtensionRequestPtr& request, long code, const std::string& text) {
    forget(request);
    if (auto d = request->delegate()) {
        d->request(request, std::make_shared<NSError>(OSSystemExtensionErrorDomain, code, text));
    }
}

void finish(const OSSystemExtensionRequestPtr& request, OSSystemExtensionRequestResult result) {
    forget(request);
    if (auto d = request->delegate()) d->request(request, result);
}

// The carried extension as the request finds it in the application bundle.
struct Carried {
    // find_carried leaves state, enabled, active and pid at their defaults; activate sets the
    // first three.
    Record record;
    OSSystemExtensionPropertiesPtr properties;
};

// A missing key and a value that is not a string both give an empty string.
std::string info_string(const NSBundle& bundle, const char* key) {
    const NSPropertyListValue* v = bundle.objectForInfoDictionaryKey(key);
    return v && v->string() ? *v->string() : std::string();
}

// Takes the first bundle in the application's extension folder whose identifier matches. An
// unreadable or missing folder gives the same answer as no match.
std::optional<Carried> find_carried(const std::string& identifier) {
    auto main = NSBundle::mainBundle();
    auto folder = NSURL::fileURLWithPath("Contents/Library/SystemExtensions", main->bundleURL());
    NSErrorPtr error;
    auto entries = NSFileManager::defaultManager()->contentsOfDirectoryAtURL(
        folder, {}, NSDirectoryEnumerationSkipsHiddenFiles, &error);
    if (!entries) return std::nullopt;
    for (const auto& url : *entries) {
        auto bundle = NSBundle::bundleWithURL(url);
        if (!bundle || bundle->bundleIdentifier() != identifier) continue;
        Carried c;
        Record& r = c.record;
        r.teamID = PLIMO_TEAM_ID;
        r.bundleID = identifier;
        r.shortVersion = info_string(*bundle, "CFBundleShortVersionString");
        r.bundleVersion = info_string(*bundle, "CFBundleVersion");
        r.name = info_string(*bundle, "CFBundleDisplayName");
        if (r.name.empty()) r.name = info_string(*bundle, "CFBundleName");
        r.path = bundle->bundlePath();
        // May be empty when the bundle names no program; the supervisor starts nothing for such a
        // record.
        r.executable = bundle->executablePath().value_or("");
        c.properties = std::make_shared<OSSystemExtensionProperties>(
            bundle->bundleURL(), identifier, r.bundleVersion, r.shortVersion);
        return c;
    }
    return std::nullopt;
}

// Built from the record alone, so the delegate can be shown the installed version without its
// bundle being opened.
OSSystemExtensionPropertiesPtr properties_of(const Record& r) {
    return std::make_shared<OSSystemExtensionProperties>(
        NSURL::fileURLWithPath(r.path, true), r.bundleID, r.bundleVersion, r.shortVersion);
}

// Tests for a word within the state: "activated waiting for user" is live, "terminated waiting to
// uninstall on reboot" is not. An unknown or empty state counts as live.
bool is_live(const Record& r) {
    return r.state.find("terminated") == std::string::npos;
}

std::optional<Record> live_record(const std::string& identifier) {
    for (const Record& r : sysext_store::load().records) {
        if (r.bundleID == identifier && is_live(r)) return r;
    }
    return std::nullopt;
}

// The folder that activation requires the application to be in.
std::string applications_dir() {
    const char* d = getenv("PLIMO_APPLICATIONS_DIR");
    std::string dir = d && *d ? d : "/Applications";
    std::error_code ec;
    // Resolves symbolic links in the part of the path that exists and accepts a missing remainder,
    // so the folder need not exist yet.
    fs::path canonical = fs::weakly_canonical(dir, ec);
    return ec ? dir : canonical.string();
}

// Compares text only. The closing slash keeps "/ApplicationsOld/X.app" from passing as inside
// "/Applications". dir must not be empty, because back() is called on it.
bool inside(const std::string& path, const std::string& dir) {
    std::string prefix = dir.back() == '/' ? dir : dir + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

void schedule(const OSSystemExtensionRequestPtr& request, int delay_ms,
              std::function<void()> block) {
    // The delay is widened to 64 bits before the multiplication: 3000 ms is 3,000,000,000 ns, more
    // than a 32-bit int holds.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, int64_t(delay_ms) * int64_t(NSEC_PER_MSEC)),
                   request->queue(), std::move(block));
}

// While the user has not decided, look at the inventory again now and then: the approval is given
// in another process (the security settings, or systemextensionsctl approve).
void wait_for_approval(const OSSystemExtensionRequestPtr& request, const Record& want) {
    // Captures copies, because the caller's references are gone by the time the block runs.
    schedule(request, 200, [request, want] {
        Inventory inv;
        try {
            inv = sysext_store::load();
        } catch (const sysext_store::InventoryDamaged&) {
            wait_for_approval(request, want);  // unknown for now: look again later
            return;
        }
        for (const Record& r : inv.records) {
            // Both versions must match too. If 1.2/7 waits and 1.3/8 replaces it, the old record
            // is terminated and the new one is passed over, so the request for 1.2/7 ends as
            // canceled below.
            if (r.bundleID != want.bundleID || r.bundleVersion != want.bundleVersion ||
                r.shortVersion != want.shortVersion || !is_live(r)) {
                continue;
            }
            if (r.state == sysext_store::kStateActivatedEnabled) {
                sysext_store::ensure_supervisor();
                finish(request, OSSystemExtensionRequestResultCompleted);
            } else {
                wait_for_approval(request, want);
            }
            return;
        }
        fail(request, OSSystemExtensionErrorRequestCanceled, "The request was canceled.");
    });
}

// The delegate is told once here, not on each later look at the inventory.
void needs_approval(const OSSystemExtensionRequestPtr& request, const Record& record) {
    if (auto d = request->delegate()) d->requestNeedsUserApproval(request);
    wait_for_approval(request, record);
}

// Checks run from cheapest to change to the change itself: bundle found, location allowed, same
// version, replacement agreed. The delegate is asked before update, since inside it the exclusive
// lock is held and a delegate that read the inventory would wait for that lock forever.
void activate(const OSSystemExtensionRequestPtr& request) {
    auto carried = find_carried(request->identifier());
    if (!carried) {
        fail(request, OSSystemExtensionErrorExtensionNotFound,
             "Extension not found in App bundle. Unable to find any matching extensions.");
        return;
    }
    Inventory inv = sysext_store::load();
    std::string app = NSBundle::mainBundle()->bundlePath();
    if (!inv.developer && !inside(app, applications_dir())) {
        fail(request, OSSystemExtensionErrorUnsupportedParentBundleLocation,
             "App containing System Extension to be activated must be in /Applications folder.");
        return;
    }
    Record next = carried->record;
    std::optional<Record> existing = live_record(request->identifier());
    bool carry_approval = false;
    // With 1.2/7 installed and 1.2/7 carried, nothing is replaced: the request completes or joins
    // the wait for approval. Versions are compared for equality only, so an older one goes through
    // replacement like a newer one.
    if (existing && existing->bundleVersion == next.bundleVersion &&
        existing->shortVersion == next.shortVersion && !inv.developer) {
        if (existing->state == sysext_store::kStateActivatedEnabled) {
            sysext_store::ensure_supervisor();
            finish(request, OSSystemExtensionRequestResultCompleted);
        } else {
            needs_approval(request, *existing);
        }
        return;
    }
    if (existing) {
        // Another version (or developer mode, where every activation replaces): ask first.
        auto d = request->delegate();
        // Without a delegate nobody can agree to the replacement, so it counts as canceled.
        OSSystemExtensionReplacementAction action =
            d ? d->request(request, properties_of(*existing), carried->properties)
              : OSSystemExtensionReplacementActionCancel;
        if (action != OSSystemExtensionReplacementActionReplace) {
            fail(request, OSSystemExtensionErrorRequestCanceled, "The request was canceled.");
            return;
        }
        // An approval given to the old version passes to the new one. A version still waiting has
        // enabled false, so its successor must be approved as well.
        carry_approval = existing->enabled;
    }
    next.active = true;
    next.enabled = carry_approval;
    next.state =
        carry_approval ? sysext_store::kStateActivatedEnabled : sysext_store::kStateWaitingForUser;
    // Works on the inventory as read under the lock, since another process may have changed it
    // after the load above. Installing 1.1 over live 1.0 leaves 1.0 terminated and appends 1.1.
    sysext_store::update([&](Inventory& current) {
        std::vector<Record> kept;
        for (Record& r : current.records) {
            // Must come before the next test, which then sees the changed state: reinstalling 1.0
            // over live 1.0 in developer mode terminates the old record and drops it at once,
            // leaving one record.
            if (r.bundleID == next.bundleID && is_live(r)) {
                r.state = sysext_store::kStateTerminated;
                r.enabled = r.active = false;
            }
            // A terminated copy of this very version gives way to the new record.
            if (r.bundleID == next.bundleID && !is_live(r) &&
                r.bundleVersion == next.bundleVersion && r.shortVersion == next.shortVersion) {
                continue;
            }
            kept.push_back(r);
        }
        kept.push_back(next);
        current.records = std::move(kept);
    });
    if (carry_approval) {
        // Only after the update: a supervisor started earlier could find nothing enabled and end.
        sysext_store::ensure_supervisor();
        finish(request, OSSystemExtensionRequestResultCompleted);
    } else {
        needs_approval(request, next);
    }
}

// Signal 0 only asks whether the process exists. Numbers not above 0 are refused first because
// kill would take them as process groups. Comparing the program's path guards against a number
// that the system has since given to another process.
bool runs(long pid, const std::string& executable) {
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == fs::weakly_canonical(executable, ec);
}

void wait_for_exit(const OSSystemExtensionRequestPtr& request, long pid, std::string executable,
                   int tries_left) {
    if (!runs(pid, executable)) {
        finish(request, OSSystemExtensionRequestResultCompleted);
        return;
    }
    // From 30 tries at 100 ms each, this comes after about three seconds. The count then goes
    // below 0, so SIGKILL is sent once while the looking goes on until the process is gone.
    if (tries_left == 0) kill(static_cast<pid_t>(pid), SIGKILL);
    schedule(request, 100, [request, pid, executable, tries_left] {
        wait_for_exit(request, pid, executable, tries_left - 1);
    });
}

// The record is kept as terminated, not removed. With pid 0 there is no process to wait for, and
// the request completes at once.
void deactivate(const OSSystemExtensionRequestPtr& request) {
    std::optional<Record> stopped;
    sysext_store::update([&](Inventory& inv) {
        for (Record& r : inv.records) {
            if (r.bundleID == request->identifier() && is_live(r)) {
                // Copied before the state changes; its pid and executable are needed after the
                // lock is released.
                stopped = r;
                r.state = sysext_store::kStateTerminated;
                r.enabled = r.active = false;
            }
        }
    });
    if (!stopped) {
        fail(request, OSSystemExtensionErrorExtensionNotFound,
             "Extension not found. Unable to find any matching extensions.");
        return;
    }
    // The supervisor stops it too; stopping it here means the request finishes only when it is
    // gone, even when no supervisor runs.
    if (runs(stopped->pid, stopped->executable)) kill(static_cast<pid_t>(stopped->pid), SIGTERM);
    wait_for_exit(request, stopped->pid, stopped->executable, 30);
}

}  // namespace

std::string OSSystemExtensionProperties::description() const {
    return "<OSSystemExtensionProperties: " + address_of(this) +
           ", bundleIdentifier=" + identifier_ + ", bundleVersion=" + version_ +
           ", bundleShortVersion=" + short_version_ +
           ", URL=" + (url_ ? url_->absoluteString() : "(null)") + ">";
}

std::string OSSystemExtensionRequest::description() const {
    return std::string("<") +
           (isActivation() ? "OSSystemExtensionActivationRequest"
                           : "OSSystemExtensionDeactivationRequest") +
           ": " + address_of(this) + ", identifier=" + identifier_ + ">";
}

// Only builds the request; nothing happens until it is submitted.
std::shared_ptr<OSSystemExtensionActivationRequest>
OSSystemExtensionRequest::activationRequestForExtension(const std::string& identifier,
                                                        dispatch_queue_t queue) {
    return std::make_shared<OSSystemExtensionActivationRequest>(identifier, queue);
}

std::shared_ptr<OSSystemExtensionDeactivationRequest>
OSSystemExtensionRequest::deactivationRequestForExtension(const std::string& identifier,
                                                          dispatch_queue_t queue) {
    return std::make_shared<OSSystemExtensionDeactivationRequest>(identifier, queue);
}

std::shared_ptr<OSSystemExtensionManager> OSSystemExtensionManager::sharedManager() {
    static const auto manager = std::make_shared<OSSystemExtensionManager>();
    return manager;
}

void OSSystemExtensionManager::submitRequest(const OSSystemExtensionRequestPtr& request) {
    if (!request) return;
    {
        // Inserted before the dispatch: otherwise the block could finish and forget the request
        // first, and the late entry would stay in the set.
        base::MutexLock guard(pending_lock);
        pending().insert(request);
    }
    dispatch_async(request->queue() ? request->queue() : dispatch_get_main_queue(), [request] {
        try {
            if (request->isActivation()) {
                activate(request);
            } else {
                deactivate(request);
            }
        } catch (const std::exception& e) {
            // Store errors, such as a damaged inventory or no usable state folder, reach the
            // delegate as an unknown error carrying the exception's text, instead of escaping from
            // the queue's block.
            fail(request, OSSystemExtensionErrorUnknown, e.what());
        }
    });
}
