// The state file is whatever was left on disk: a broken disk, another program or a person may
// have written it. Loading any bytes neither throws nor keeps what it cannot count on, and the
// save that follows writes the next count, which loads back.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/state_file.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "state file: %s\n", what);
    std::abort();
}

const fs::path& folder() {
    static const fs::path made = [] {
        std::string pattern = (fs::temp_directory_path() / "plimo-fuzz-state-XXXXXX").string();
        if (!mkdtemp(pattern.data())) fail("cannot make a temporary folder");
        return fs::path(pattern);
    }();
    return made;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The data folder vanishes now and then while the program runs; save makes it again.
    const fs::path datadir = folder() / "data";
    const fs::path file = state_file::path_for(datadir);
    fs::remove_all(datadir);
    fs::create_directories(datadir);
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) fail("cannot write the input");
    }

    const nlohmann::json loaded = state_file::load(file);
    if (fs::exists(file)) {
        // Kept: exactly the JSON that the file holds.
        if (loaded != nlohmann::json::parse(std::string(reinterpret_cast<const char*>(data), size)))
            fail("a kept file loads as something else than it holds");
    } else if (loaded != nlohmann::json::object()) {
        fail("a deleted file left a state");
    }
    const double runs = state_file::runs(loaded);
    if (!std::isfinite(runs) || std::fabs(runs) >= 9.3e18)
        fail("a count that cannot be counted on was kept");
    if (state_file::review_due(loaded) != (runs == 5)) fail("review_due is not runs == 5");

    if (size % 2) fs::remove_all(datadir);
    if (!state_file::save(loaded, file, datadir)) fail("save failed in a writable folder");
    const long long next = static_cast<long long>(std::trunc(runs)) + 1;
    if (contents(file) != state_file::written_form(next))
        fail("save wrote another count than the next");
    if (state_file::runs(state_file::load(file)) != static_cast<double>(next))
        fail("the saved count does not load back");
    return 0;
}
