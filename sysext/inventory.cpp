#include "sysext/inventory.h"

#include <SystemExtensions/SystemPrograms.h>

#include <array>
#include <cerrno>
#include <span>
#include <utility>

#include <sys/stat.h>

#include "base/process.h"

namespace sysext {
namespace {

// One column of a row: its least length and the text that ends it.
struct Column {
    size_t least;
    std::string_view end;
};

// A row: enabled mark, active mark, team, "bundle id (version)", name, "[state]", all separated
// by tabs; anything may follow the "]". The tool leaves the name column out when it cannot
// resolve the extension's name, so rows of five fields are read too, and so are rows whose name
// column is empty.
constexpr Column kRowWithName[] = {{0, "\t"},  {0, "\t"},  {1, "\t"}, {1, " ("},
                                   {1, ")\t"}, {1, "\t["}, {0, "]"}};
constexpr Column kRowWithoutName[] = {{0, "\t"}, {0, "\t"},   {1, "\t"},
                                      {1, " ("}, {1, ")\t["}, {0, "]"}};
constexpr Column kRowWithEmptyName[] = {{0, "\t"},  {0, "\t"},  {1, "\t"}, {1, " ("},
                                        {1, ")\t"}, {0, "\t["}, {0, "]"}};
constexpr size_t kMaxColumns = 7;

// Cuts `line` from its first character into `columns`. Columns may themselves hold tabs,
// brackets and parentheses; where a line can be cut in more than one way, each column from the
// left takes as much as the columns after it leave (as a greedy regular expression would). So
// each column ends at the last place where its end text stands and the rest still fits, which a
// scan from the right finds without backtracking, in time linear in the line, however long.
bool cut(std::string_view line, std::span<const Column> columns,
         std::array<std::string_view, kMaxColumns>& out) {
    // A carriage return ends what a row may span (CRLF output).
    line = line.substr(0, line.find('\r'));
    const size_t n = columns.size();
    std::array<size_t, kMaxColumns> stop{};  // where each column's end text starts
    size_t limit = line.size();              // the last place the end text may start
    for (size_t k = n; k-- > 0;) {
        const Column& c = columns[k];
        if (k + 1 < n) {
            size_t room = columns[k + 1].least + c.end.size();
            if (stop[k + 1] < room) return false;
            limit = stop[k + 1] - room;
        }
        stop[k] = line.rfind(c.end, limit);
        if (stop[k] == std::string_view::npos) return false;
    }
    size_t begin = 0;
    for (size_t k = 0; k < n; ++k) {
        if (stop[k] < begin + columns[k].least) return false;
        out[k] = line.substr(begin, stop[k] - begin);
        begin = stop[k] + columns[k].end.size();
    }
    return true;
}

}  // namespace

Inventory parse_system_extensions(std::string_view output) {
    Inventory inventory;
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        std::array<std::string_view, kMaxColumns> f;
        std::string_view name, state;
        if (cut(line, kRowWithName, f)) {
            name = f[5];
            state = f[6];
        } else if (cut(line, kRowWithoutName, f)) {
            state = f[5];
        } else if (cut(line, kRowWithEmptyName, f)) {
            state = f[6];
        } else {
            continue;
        }
        std::string id(f[3]);
        if (id == "bundleID") continue;  // the column header
        if (state.find("terminated") != std::string_view::npos) continue;
        inventory[id] = ExtensionRecord{f[0] == "*",       f[1] == "*",       std::string(f[2]),
                                        std::string(f[4]), std::string(name), std::string(state)};
    }
    return inventory;
}

std::optional<std::string> run_program(const std::vector<std::string>& argv, size_t max_output) {
    return base::run_program(argv, max_output);
}

std::string system_program(std::string_view name) {
    return SystemProgramPath(name);
}

std::optional<Inventory> try_list_system_extensions() {
    auto out = run_program({system_program("systemextensionsctl"), "list"}, kMaxListOutputBytes);
    if (!out) return std::nullopt;
    return parse_system_extensions(*out);
}

Inventory list_system_extensions() {
    return try_list_system_extensions().value_or(Inventory{});
}

std::optional<FileStamp> file_stamp(const std::string& path) {
    if (path.empty()) return std::nullopt;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return FileStamp{};
        return std::nullopt;
    }
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{true,           uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
                     ns(st.st_mtim), ns(st.st_ctim)};
}

InventoryReader::InventoryReader(std::string file, List list)
    : file_(std::move(file)), list_(std::move(list)) {}

Inventory InventoryReader::read() {
    // Taken before listing: a change while the program runs is listed again at the next read.
    std::optional<FileStamp> now = file_stamp(file_);
    if (now && listed_ == now) return inventory_;
    std::optional<Inventory> listed = list_();
    if (!listed) {
        listed_.reset();
        return {};
    }
    inventory_ = std::move(*listed);
    listed_ = now;
    return inventory_;
}

}  // namespace sysext
