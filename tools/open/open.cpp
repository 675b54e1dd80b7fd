// open [-n] <application bundle>: starts the bundle's program, detached from the caller, and
// returns. Every start is a new instance here, so -n is accepted and changes nothing.
#include <Foundation/NSBundle.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"

int main(int argc, char** argv) {
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-n") == 0) continue;
        if (argv[i][0] == '-') {
            fprintf(stderr, "open: unknown option %s\nUsage: open [-n] <application>\n", argv[i]);
            return 1;
        }
        paths.emplace_back(argv[i]);
    }
    if (paths.empty()) {
        fputs("Usage: open [-n] <application>\n", stderr);
        return 1;
    }
    int status = 0;
    for (const std::string& path : paths) {
        auto bundle = NSBundle::bundleWithPath(path);
        auto executable = bundle ? bundle->executablePath() : std::nullopt;
        if (!executable) {
            fprintf(stderr, "The application %s cannot be opened.\n", path.c_str());
            status = 1;
            continue;
        }
        if (!base::start_detached({*executable}, base::KeepStderr::yes)) {
            fprintf(stderr, "The application %s could not be started.\n", path.c_str());
            status = 1;
        }
    }
    return status;
}
