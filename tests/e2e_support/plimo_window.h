// Driving Plimo's windows from end-to-end tests as a person does, with xdotool: finding a window
// by its process and title, pressing keys in it, and typing the phone's address.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

#include "e2e_support/e2e_process.h"

namespace plimo::e2e {

// One word for the shell, whatever it holds (titles and paths with spaces and quotes).
inline std::string shell_word(const std::string& word) {
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The visible window of process `pid` with exactly this title, or "" when none shows within.
// --all: by default xdotool matches windows that meet either condition.
inline std::string window_of(pid_t pid, const std::string& title = "Plimo Phone Webcam",
                             std::chrono::milliseconds within = std::chrono::seconds(15)) {
    std::string id;
    eventually(
        [&] {
            std::stringstream ids(run("xdotool search --all --onlyvisible --pid " +
                                      std::to_string(pid) + " --name " +
                                      shell_word("^" + title + "$") + " 2>/dev/null"));
            for (std::string each; ids >> each;) id = each;  // the newest
            return !id.empty();
        },
        within);
    return id;
}

// Activates the window and presses `keys` (xdotool key names, space-separated).
inline bool press(const std::string& window, const std::string& keys) {
    return ok("xdotool windowactivate --sync " + window) &&
           ok("xdotool key --clearmodifiers " + keys);
}

// Plimo proposes the start of an address (DEBUG=1 logs it) soon after its window shows; typed
// before it, an address would be replaced. A machine without a network address gets no
// proposal, so after a while typing goes ahead anyway.
inline void await_address_proposal(const std::function<std::string()>& log) {
    eventually([&] { return log().find("address proposed: ") != std::string::npos; },
               std::chrono::seconds(3));
}

// Replaces the focused entry's text with a 10.x.y.z address, typed back to front, so that no text
// on the way is a private address of its own (10.2 would be 10.0.0.2, somebody else's).
inline bool type_phone_address(const std::string& window, const std::string& address) {
    return address.rfind("10.", 0) == 0 && press(window, "ctrl+a") &&
           ok("xdotool type --delay 40 " + address.substr(3)) && ok("xdotool key Home") &&
           ok("xdotool type --delay 40 10.");
}

}  // namespace plimo::e2e
