// Helpers for tests that drive real GTK windows: the shared GTK driver, and running a shell
// command (ImageMagick) while the loop keeps running.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "e2e_support/gtk_driver.h"

namespace guitest {

using plimo::gui::activate;
using plimo::gui::pumpFor;
using plimo::gui::pumpUntil;
using plimo::gui::xdotool;
using plimo::gui::xid;

// Runs a shell command on another thread while this thread keeps the GTK loop going (the command
// usually waits for our windows). Answers the command's standard output.
inline std::string run(const std::string& cmd, int* status = nullptr) {
    std::atomic<bool> finished{false};
    std::string out;
    int rc = -1;
    std::thread t([&] {
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            rc = pclose(p);
        }
        finished = true;
    });
    pumpUntil([&] { return finished.load(); }, 60);
    t.join();
    if (status) *status = rc;
    return out;
}

}  // namespace guitest
