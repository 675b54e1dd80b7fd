/*
 * Passes texts through one atomic function pointer shared by all threads.
 */
#include "base/translate.h"

#include <atomic>

namespace base {

namespace {
std::atomic<Translator> g_translator{nullptr};
}  // namespace

void set_translator(Translator translator) {
    g_translator.store(translator);
}

std::string translate(const std::string& text) {
    // Loaded once, so the pointer tested is also the one called.
    const Translator translator = g_translator.load();
    return translator ? translator(text) : text;
}

}  // namespace base
