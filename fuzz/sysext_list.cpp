// `systemextensionsctl list` output is another program's text. Reading any text gives records
// that hold to what a row is: an identifier that is not the header's, and no terminated entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sysext/inventory.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "systemextensionsctl list: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    for (const auto& [id, record] : sysext::parse_system_extensions(output)) {
        if (id.empty() || id == "bundleID") fail("a record without an identifier, or the header");
        if (record.state.find("terminated") != std::string::npos) fail("a terminated entry");
        if (record.teamID.empty() || record.version.empty())
            fail("a record without team or version");
        // Every field comes from one line of the output.
        for (const std::string* field :
             {&id, &record.teamID, &record.version, &record.name, &record.state})
            if (field->find('\n') != std::string::npos ||
                output.find(*field) == std::string_view::npos)
                fail("a field that the output does not hold");
    }
    return 0;
}
