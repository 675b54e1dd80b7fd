#include "app/state_file.h"

#include "base/replace_file.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace state_file {

fs::path path_for(const std::optional<fs::path>& datadir) {
    return datadir ? *datadir / "state.json" : fs::path("state.json");
}

namespace {

// A count that save can add one to without leaving the range of a long long.
bool countable(const nlohmann::json& state) {
    if (!state.is_object()) return true;
    auto it = state.find("runs");
    if (it == state.end() || !it->is_number()) return true;
    double value = it->get<double>();
    return std::isfinite(value) && value > -9.2e18 && value < 9.2e18;
}

}  // namespace

nlohmann::json load(const fs::path& statefile) {
    std::error_code ec;
    if (!fs::exists(statefile, ec)) return nlohmann::json::object();
    auto size = fs::file_size(statefile, ec);
    if (!ec && size <= max_bytes) {
        std::ifstream in(statefile, std::ios::binary);
        std::stringstream text;
        if (in) text << in.rdbuf();
        // nlohmann rejects invalid UTF-8 as a parse error, which covers "not valid text".
        if (in) {
            try {
                auto state = nlohmann::json::parse(text.str());
                if (countable(state)) return state;
            } catch (const nlohmann::json::exception&) {
            }
        }
    }
    fs::remove(statefile, ec);
    return nlohmann::json::object();
}

double runs(const nlohmann::json& state) {
    if (!state.is_object()) return 0;
    auto it = state.find("runs");
    if (it == state.end() || !it->is_number()) return 0;
    return it->get<double>();
}

bool review_due(const nlohmann::json& state) {
    return runs(state) == 5;
}

std::string written_form(long long count) {
    nlohmann::ordered_json out = {{"runs", count}};
    return out.dump(4, ' ', /*ensure_ascii=*/true);
}

bool save(const nlohmann::json& loaded, const fs::path& statefile,
          const std::optional<fs::path>& datadir) {
    // A count that is not a whole number is truncated; a fractional "runs" is not a counter
    // this program ever wrote.
    long long next = static_cast<long long>(std::trunc(runs(loaded))) + 1;
    std::error_code ec;
    if (datadir && !fs::exists(*datadir, ec)) fs::create_directories(*datadir, ec);
    // Replaced whole rather than rewritten in place: a link standing at the file's path, or at the
    // name a writer would have used beside it, is never written through. The folder's write
    // permission is what counts, so a read-only file is replaced all the same.
    return base::replace_file(statefile.string(), written_form(next), 0444, base::Sync::none) == 0;
}

}  // namespace state_file
