// Loads the recording stand-in for libui as the process's toolkit, once.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "fake_ui.h"
#include "toolkit/toolkit.h"

inline std::filesystem::path fake_ui_dir(const char* variant) {
    return std::filesystem::path(std::getenv("FAKE_UI_DIR")) / variant;
}

// The initialiser runs on the first call only, so the variant named then holds for the whole
// process; later calls return the same state whatever they name.
inline FakeUi& fake(const char* variant = "fake_full") {
    static FakeUi* state = [variant] {
        const auto& library = toolkit::load({.system_search = false,
                                             .current_dir = fake_ui_dir(variant),
                                             .library_dir = std::filesystem::path{}});
        // Looked up in the loaded library, whose static holds the recording.
        auto get = reinterpret_cast<FakeUi* (*)()>(dlsym(library.handle(), "fake_ui"));
        return get();
    }();
    return *state;
}
