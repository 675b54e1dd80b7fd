// Linux only: the system's side of SystemExtensions, shared by the request manager, the
// systemextensionsctl tool, the security settings window and the supervisor (sysextd).
// The inventory is one JSON file per user in the state folder ($PLIMO_SYSEXT_STATE_DIR, else
// $XDG_STATE_HOME/plimo-sysext, else ~/.local/state/plimo-sysext; mode 0700), changed only under
// an exclusive lock on a lock file beside it and replaced atomically.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sysext_store {

inline const char* const kStateActivatedEnabled = "activated enabled";
inline const char* const kStateWaitingForUser = "activated waiting for user";
inline const char* const kStateTerminated = "terminated waiting to uninstall on reboot";
inline const char* const kCategoryCamera = "com.apple.system_extension.cmio";

struct Record {
    std::string teamID;
    std::string bundleID;
    std::string shortVersion;   // CFBundleShortVersionString
    std::string bundleVersion;  // CFBundleVersion
    std::string name;           // display name; may be empty
    std::string category = kCategoryCamera;
    std::string state;
    std::string path;        // the extension bundle
    std::string executable;  // its program
    bool enabled = false;
    bool active = false;
    long pid = 0;  // the running process as the supervisor recorded it, 0 when none
};

struct Inventory {
    bool developer = false;
    std::vector<Record> records;  // in the order they were added
};

// An inventory file far larger than this is no inventory: a few hundred bytes a record.
inline constexpr size_t kMaxInventoryBytes = 4 << 20;

// The inventory file exists but cannot be read whole: unreadable, cut short, not JSON of the
// inventory's shape, or larger than kMaxInventoryBytes. What it holds is unknown, not empty:
// a reader keeps what it knew and reads again later; nothing is written over it.
class InventoryDamaged : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The state folder, created with mode 0700 when missing; std::runtime_error when it cannot be.
std::string state_dir();
// The inventory file. It is only ever replaced whole (a new file renamed over it), so its identity
// and modification time change with every change of the inventory.
std::string inventory_path();
// A missing file is an empty inventory; a damaged one throws InventoryDamaged.
Inventory load();
// Runs f on the current inventory under the exclusive lock and saves what it leaves; throws
// InventoryDamaged, changing nothing, when the file is damaged.
void update(const std::function<void(Inventory&)>& f);
// Removes every record, keeping developer mode. A damaged inventory is replaced by an empty one:
// this is how the user starts afresh (`systemextensionsctl reset`).
void reset();

// `systemextensionsctl list [category]` output, byte for byte as the platform prints it. A record
// without a display name shows its bundle identifier in the name column, never an empty column.
std::string format_list(const Inventory& inventory,
                        const std::optional<std::string>& category = std::nullopt);

// The user allows an extension that waits for approval: it becomes "activated enabled" and the
// supervisor is started. False when no record of that identifier waits.
bool approve(const std::string& bundleID);

// Absolute path of one of the platform's programs (systemextensionsctl, open, sysextd,
// security-settings): the Helpers folder beside the folder that holds libplatform.
std::string system_program(std::string_view name);

// Starts the supervisor, detached, unless one runs already for this state folder.
void ensure_supervisor();
// The supervisor's loop (sysextd): keeps the process of every "activated enabled" extension
// running, restarting it when it is gone, and stops the processes of records that are no longer
// enabled. Ends when no extension is enabled and none of its processes runs. While the inventory
// is damaged it goes on from the last inventory it read whole. Answers the exit status.
int supervise();

}  // namespace sysext_store
