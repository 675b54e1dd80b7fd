// The system's inventory of system extensions as `systemextensionsctl list` prints it, and the
// running of system programs by absolute path (never a shell, never PATH).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sysext {

struct ExtensionRecord {
    bool enabled = false;
    bool active = false;
    std::string teamID;
    std::string version;
    std::string name;  // empty when the tool printed no name, or an empty name column
    std::string state;
    bool operator==(const ExtensionRecord&) const = default;
};

// Bundle identifier -> record; terminated entries are never in it.
using Inventory = std::map<std::string, ExtensionRecord>;

// Reads the rows of `systemextensionsctl list` output; lines of any other shape are skipped.
Inventory parse_system_extensions(std::string_view output);

// What `systemextensionsctl list` may print: a machine has a few dozen extensions, at a hundred
// bytes or so a row. More than this is a broken listing, and reading it would hold up the window.
inline constexpr size_t kMaxListOutputBytes = 4 << 20;

// Runs `systemextensionsctl list` and reads its output; empty when the tool cannot run, fails or
// prints more than kMaxListOutputBytes.
Inventory list_system_extensions();

// The same, absent when the tool cannot run, fails or prints too much.
std::optional<Inventory> try_list_system_extensions();

// One version of a file: replacing it (a new file renamed over it) changes its identity, and
// writing it changes its modification time.
struct FileStamp {
    bool exists = false;
    uint64_t device = 0, inode = 0;
    int64_t size = 0, modified_ns = 0, changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};
// Absent when the file's state cannot be told (other than by its absence).
std::optional<FileStamp> file_stamp(const std::string& path);

// The inventory as a periodic refresh needs it. The listing starts a program, which costs far
// more than the refresh itself, and its output follows only the inventory file: the program runs
// again only when the file is not the one it last listed successfully. A file whose state cannot
// be told, and every failed listing, lists again at the next read.
class InventoryReader {
  public:
    using List = std::function<std::optional<Inventory>()>;
    explicit InventoryReader(std::string file, List list = try_list_system_extensions);
    Inventory read();

  private:
    std::string file_;
    List list_;
    std::optional<FileStamp> listed_;  // the file as it was when `inventory_` was listed
    Inventory inventory_;
};

// Runs a program by absolute path with exactly these arguments and waits for it. Answers its
// standard output when it ended with status 0, else absent; absent too, with the program ended,
// as soon as it has printed more than `max_output` bytes.
std::optional<std::string> run_program(const std::vector<std::string>& argv,
                                       size_t max_output = SIZE_MAX);

// Where the system keeps its program `name`.
std::string system_program(std::string_view name);

}  // namespace sysext
