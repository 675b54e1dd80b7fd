/*
 * Derives language tags and a locale identifier from environment variables. parse() splits a POSIX
 * name into language, script and region and answers absent for the C locale; both public lookups
 * build their text from those parts. The environment is read at each call and nothing is cached,
 * so a later change shows in the next result.
 */
#include <Foundation/NSLocale.h>

#include <algorithm>
#include <cstdlib>

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The parts of a POSIX locale name language[_territory][.codeset][@modifier]; absent for the
// C/POSIX locale and for names without a language.
struct LocaleName {
    std::string language, script, region;
};

std::optional<LocaleName> parse(const std::string& name) {
    size_t at = name.find('@');
    std::string modifier = at == std::string::npos ? "" : name.substr(at + 1);
    // npos is the largest size_t, so min() cuts at whichever of "." and "@" comes first, or keeps
    // the whole name. "de_DE.UTF-8@euro" has them at 5 and 11, giving "de_DE".
    std::string base = name.substr(0, std::min(at, name.find('.')));
    if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
    LocaleName parts;
    size_t underscore = base.find('_');
    parts.language = base.substr(0, underscore);
    if (underscore != std::string::npos) parts.region = base.substr(underscore + 1);
    if (parts.language.empty()) return std::nullopt;
    // The two script modifiers glibc's locales use; other modifiers (euro, ...) name no script.
    if (modifier == "latin") parts.script = "Latn";
    if (modifier == "cyrillic") parts.script = "Cyrl";
    return parts;
}

std::string tag(const LocaleName& parts) {
    std::string out = parts.language;
    if (!parts.script.empty()) out += "-" + parts.script;
    if (!parts.region.empty()) out += "-" + parts.region;
    return out;
}

// The locale that messages follow: the first of these that is set and not empty.
std::string messages_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string value = environment(name);
        // LC_ALL=C ends the search here even when LANG names a language, and the callers then use
        // their English default.
        if (!value.empty()) return value;
    }
    return "";
}

}  // namespace

std::vector<std::string> NSLocale::preferredLanguages() {
    std::vector<std::string> languages;
    auto add = [&](const std::string& name) {
        if (auto parts = parse(name)) {
            std::string t = tag(*parts);
            // Different names can give one tag, such as "fr_CA" and "fr_CA.UTF-8"; the first
            // position is kept.
            if (std::find(languages.begin(), languages.end(), t) == languages.end()) {
                languages.push_back(t);
            }
        }
    };
    std::string list = environment("LANGUAGE");
    for (size_t start = 0; start <= list.size() && !list.empty();) {
        size_t colon = list.find(':', start);
        // Empty entries, as in "fr::en" or after a trailing colon, reach parse() and are dropped
        // there.
        add(list.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (languages.empty()) add(messages_locale());
    if (languages.empty()) languages.push_back("en-US");
    return languages;
}

std::shared_ptr<NSLocale> NSLocale::currentLocale() {
    auto parts = parse(messages_locale());
    if (!parts) return std::make_shared<NSLocale>("en_US");
    std::string identifier = parts->language;
    // The script is joined with "-" and the region with "_": "sr_RS@latin" gives "sr-Latn_RS".
    if (!parts->script.empty()) identifier += "-" + parts->script;
    if (!parts->region.empty()) identifier += "_" + parts->region;
    return std::make_shared<NSLocale>(identifier);
}

std::string NSLocale::description() const {
    return "<NSLocale> " + identifier_;
}
