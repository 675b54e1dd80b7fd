// The system-extension inventory file is read by every program of the platform's side
// (systemextensionsctl, sysextd, the request manager) and may have been left broken or written by
// anyone with the user's rights. Loading any bytes must not fail, and what loads must come out
// of `systemextensionsctl list` as the rows that Plimo's list reader reads back, record for record.
//
// PLIMO_FUZZ_SEEDS=<folder> writes the seed corpus (inventories as the platform saves them) and
// exits.
#include <SystemExtensions/SystemExtensionsStore.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "sysext/inventory.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "inventory: %s\n", what);
    std::abort();
}

// Fields that a tab-separated row can carry unambiguously.
bool plain(const std::string& field) {
    if (field.empty()) return false;
    for (unsigned char c : field)
        if (c < 0x20 || c == 0x7F || c == '(' || c == ')' || c == '[' || c == ']') return false;
    return true;
}

bool listable(const sysext_store::Record& r) {
    return plain(r.teamID) && plain(r.bundleID) && plain(r.shortVersion) &&
           plain(r.bundleVersion) && (r.name.empty() || plain(r.name)) &&
           (r.state.empty() || plain(r.state)) && (r.category.empty() || plain(r.category));
}

void write_seeds(const fs::path& folder);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* seeds = std::getenv("PLIMO_FUZZ_SEEDS")) {
        write_seeds(seeds);
        std::exit(0);
    }
    std::string pattern = (fs::temp_directory_path() / "plimo-fuzz-sysext-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail("cannot make a temporary folder");
    setenv("PLIMO_SYSEXT_STATE_DIR", pattern.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(fs::path(sysext_store::state_dir()) / "inventory.json",
                          std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) fail("cannot write the input");
    }
    sysext_store::Inventory loaded;
    try {
        loaded = sysext_store::load();
    } catch (const sysext_store::InventoryDamaged&) {
        return 0;  // damaged input is reported as such, and nothing is listed from it
    }
    const std::string listed = sysext_store::format_list(loaded);
    const sysext::Inventory read = sysext::parse_system_extensions(listed);

    sysext::Inventory expected;
    std::map<std::string, std::string> category_of;
    for (const sysext_store::Record& r : loaded.records) {
        if (!listable(r)) return 0;  // a field that no row can carry: nothing to compare
        if (r.bundleID == "bundleID" || r.state.find("terminated") != std::string::npos) continue;
        // The listing groups rows by category, and the reader keeps a bundle's last row. One
        // bundle has one category on the platform; under two, "last" is the listing's order, not
        // the file's: nothing to compare.
        const auto [known, first] = category_of.emplace(r.bundleID, r.category);
        if (!first && known->second != r.category) return 0;
        // Without a name the listing shows the identifier in its place.
        expected[r.bundleID] = {r.enabled,
                                r.active,
                                r.teamID,
                                r.shortVersion + "/" + r.bundleVersion,
                                r.name.empty() ? r.bundleID : r.name,
                                r.state};
    }
    if (read != expected) fail("the listed inventory does not read back as loaded");
    return 0;
}

namespace {

void write_seeds(const fs::path& folder) {
    using sysext_store::Record;
    auto record = [](std::string bundle, std::string state, bool enabled, std::string name) {
        Record r;
        r.teamID = "PLIMOTEAM1";
        r.bundleID = std::move(bundle);
        r.shortVersion = "1.0.0";
        r.bundleVersion = "1";
        r.name = std::move(name);
        r.state = std::move(state);
        r.path = "/Applications/Plimo.app/Contents/Library/SystemExtensions/" + r.bundleID +
                 ".systemextension";
        r.executable = r.path + "/Contents/MacOS/plimo-camera-extension";
        r.enabled = r.active = enabled;
        return r;
    };
    const std::vector<std::pair<std::string, sysext_store::Inventory>> seeds = {
        {"empty", {}},
        {"developer-waiting",
         {true,
          {record("com.plimo.webcam.camera-extension", sysext_store::kStateWaitingForUser, false,
                  "Plimo Camera Extension")}}},
        {"enabled-and-terminated",
         {false,
          {record("com.plimo.webcam.camera-extension", sysext_store::kStateActivatedEnabled, true,
                  "Plimo Camera Extension"),
           record("com.plimo.webcam.old-extension", sysext_store::kStateTerminated, false,
                  "Old Extension")}}},
        {"no-name",
         {false,
          {record("com.plimo.webcam.camera-extension", sysext_store::kStateActivatedEnabled, true,
                  "")}}},
        {"running",
         {false,
          {record("com.plimo.webcam.camera-extension", sysext_store::kStateActivatedEnabled, true,
                  "Plimo Camera Extension")}}},
    };
    fs::create_directories(folder);
    for (const auto& seed : seeds) {
        // Written by the platform's own save, into a state folder of its own.
        const fs::path state = folder / ("state-" + seed.first);
        setenv("PLIMO_SYSEXT_STATE_DIR", state.c_str(), 1);
        sysext_store::update([&](sysext_store::Inventory& inv) {
            inv = seed.second;
            // A running extension has its process recorded.
            if (seed.first == "running") inv.records[0].pid = 4242;
        });
        fs::rename(state / "inventory.json", folder / seed.first);
        fs::remove_all(state);
    }
}

}  // namespace
