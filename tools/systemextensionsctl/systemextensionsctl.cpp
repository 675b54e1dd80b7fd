// systemextensionsctl: lists the user's system extensions in the platform's format, switches
// developer mode, resets the inventory and uninstalls one extension; `approve` allows a waiting
// extension, as the security settings' Allow button does, for scripts.
#include <SystemExtensions/SystemExtensionsStore.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "base/log.h"

namespace {

// Runs one command on the extension store and exits. main() picks the command by its name and
// exact argument count; whatever matches no branch ends in this usage text with status 1. Reading
// commands work on load(), while changes go through update(), whose callback edits the inventory
// in place, or through reset() and approve(). Exceptions from any of them are logged and also give
// status 1.
int usage() {
    fputs(
        "systemextensionsctl: usage:\n"
        "\tsystemextensionsctl developer [on|off]\n"
        "\tsystemextensionsctl list [category]\n"
        "\tsystemextensionsctl reset  - reset all System Extensions state\n"
        "\tsystemextensionsctl uninstall <teamId> <bundleId>; can also accept '-' for teamID\n"
        "\tsystemextensionsctl approve <bundleId>  - allow an extension waiting for the user\n",
        stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sysext_store;
    try {
        // Without arguments the command is empty, matches nothing and leads to the usage text.
        std::string command = argc > 1 ? argv[1] : "";
        // argc includes the program name and the command, so a plain "list" has 2 and "list" with
        // a category has 3.
        if (command == "list" && argc <= 3) {
            std::optional<std::string> category;
            if (argc == 3) category = argv[2];
            fputs(format_list(load(), category).c_str(), stdout);
            return 0;
        }
        if (command == "developer" && argc <= 3) {
            if (argc == 2) {
                printf("Developer mode: %s\n", load().developer ? "on" : "off");
                return 0;
            }
            std::string v = argv[2];
            // Checked before update(), so a mistyped word leaves the inventory untouched.
            if (v != "on" && v != "off") return usage();
            update([&](Inventory& inv) { inv.developer = v == "on"; });
            printf("Developer mode: %s\n", v.c_str());
            return 0;
        }
        if (command == "reset" && argc == 2) {
            // The supervisor stops the processes of the records that go.
            reset();
            return 0;
        }
        if (command == "uninstall" && argc == 4) {
            std::string team = argv[2], id = argv[3];
            // Set inside the callback and read after update() has returned, to tell a removal from
            // a request that matched nothing.
            bool found = false;
            update([&](Inventory& inv) {
                std::vector<Record> kept;
                for (const Record& r : inv.records) {
                    // The identifier must match exactly, while "-" accepts any team. With "-",
                    // records of several teams that share the identifier are all removed.
                    if (r.bundleID == id && (team == "-" || r.teamID == team)) {
                        found = true;
                    } else {
                        kept.push_back(r);
                    }
                }
                inv.records = std::move(kept);
            });
            if (!found) {
                fprintf(stderr, "No matching extension found for %s\n", id.c_str());
                return 1;
            }
            return 0;
        }
        if (command == "approve" && argc == 3) {
            if (!approve(argv[2])) {
                fprintf(stderr, "No extension waiting for the user: %s\n", argv[2]);
                return 1;
            }
            return 0;
        }
        return usage();
    } catch (const std::exception& e) {
        log_error("systemextensionsctl: ", e.what());
        return 1;
    }
}
