// The translation of the texts shown to the user. Components translate through `_`; the
// application installs its translator at start-up, and until then (and in programs that install
// none) every text comes back unchanged.
#pragma once

#include <string>

namespace base {

using Translator = std::string (*)(const std::string& text);

// Installs `translator` (null: every text unchanged). Once at start-up, on the main thread, before
// any other thread translates; safe to read from any thread afterwards.
void set_translator(Translator translator);

// The user's-language text for an English text, or the text unchanged.
std::string translate(const std::string& text);

}  // namespace base

// The translation function every text of the interface passes through.
inline std::string _(const std::string& text) {
    return base::translate(text);
}
