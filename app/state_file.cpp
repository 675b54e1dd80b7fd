#include "app/state_file.h"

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
    if (fs::exists(statefile, ec)) {
        fs::permissions(statefile, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add, ec);
    }
    bool written = false;
    {
        std::ofstream out(statefile, std::ios::binary | std::ios::trunc);
        if (out) {
            out << written_form(next);
            out.flush();
            written = static_cast<bool>(out);
        }
    }
    fs::permissions(statefile,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace, ec);
    return written;
}

}  // namespace state_file
