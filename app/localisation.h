// The application's texts: English in the code, French from a built-in table, chosen once at
// start-up from the user's preferred language.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/translate.h"

namespace localisation {

// English text -> language code -> translation. Keys match exactly (whole text, case).
const std::map<std::string, std::map<std::string, std::string>>& translations();

// The translation of `text` for `language`, or `text` unchanged. An absent language never matches.
std::string translate(const std::optional<std::string>& language, const std::string& text);

// What the start-up log shows: (language, script, region, encoding), each possibly absent.
struct Locale {
    std::optional<std::string> language, script, region, encoding;
    bool operator==(const Locale&) const = default;
};

// Splits the first preferred language tag ("fr-CA") and the current locale identifier
// ("fr_CA.UTF-8"). No preferred language leaves language and script absent.
Locale split_locale(const std::optional<std::string>& preferred_tag,
                    const std::string& locale_identifier);

// "(fr, CA, CA, UTF-8)"-style text of the log line, absent parts as None.
std::string describe(const Locale& locale);

// Binds the translation function to a language and installs it as the translator of every
// component (`_`), once, on the main thread before any other thread that translates is started.
void bind(const std::optional<std::string>& language);

// The language `_` is bound to (absent before binding or when none was found).
std::optional<std::string> bound_language();

}  // namespace localisation
