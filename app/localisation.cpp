/*
 * Picks the display language and looks texts up in a built-in French table. At start-up a
 * preferred tag and a locale identifier are split into parts, and the language part is bound. The
 * installed translator then reads that bound language on each call and falls back to the English
 * text when nothing matches.
 */
#include "app/localisation.h"

namespace localisation {

namespace {

// The whole text is its own lookup key, so a caller's text must match it byte for byte, line
// breaks included, or the English is shown.
const char* const kMoveText =
    "This application uses a system extension.\n"
    "To do so, it must be run from the /Applications folder.\n"
    "\n"
    "Please quit, move this application to the /Applications folder,\n"
    "and try again.";
const char* const kMoveTextFr =
    "Cette application fait appel à une extension système.\n"
    "Pour cela, elle doit être exécutée à partir du dossier /Applications.\n"
    "\n"
    "Veuillez quitter l'application, la déplacer vers le dossier /Applications\n"
    "et essayer à nouveau.";
const char* const kRestartText =
    "The system extension was successfully installed.\n"
    "\n"
    "Restart this application for changes to take effect.";
const char* const kRestartTextFr =
    "L'extension système a été installée correctement.\n"
    "\n"
    "Relancez l'application pour que les changements soient pris en compte.";

// Written once by bind() on the main thread before other threads start; read-only afterwards.
std::optional<std::string> g_language;

}  // namespace

const std::map<std::string, std::map<std::string, std::string>>& translations() {
    // Built on the first call and kept, so the returned reference stays valid. If a key is listed
    // twice, the map keeps the first entry and silently drops the second.
    static const std::map<std::string, std::map<std::string, std::string>> table = {
        {"Connect to", {{"fr", "Se connecter à"}}},
        {"Connected", {{"fr", "connecté"}}},
        {"Dismiss", {{"fr", "Fermer"}}},
        {"Enable", {{"fr", "Activer"}}},
        {"extension not found", {{"fr", "extension introuvable"}}},
        {"File", {{"fr", "Fichier"}}},
        {"Help", {{"fr", "Aide"}}},
        {"Install", {{"fr", "Installer"}}},
        {"installed and enabled", {{"fr", "installée et activée"}}},
        {"installed, not enabled", {{"fr", "installée, non activée"}}},
        {"No data from the phone", {{"fr", "aucune donnée du téléphone"}}},
        {"not installed", {{"fr", "non installé"}}},
        {"Quit", {{"fr", "Quitter"}}},
        {"Restart", {{"fr", "Relancer"}}},
        {"Restart the application", {{"fr", "Relancer l'application"}}},
        {"Status", {{"fr", "Statut"}}},
        {"System Extension", {{"fr", "Extension système"}}},
        {"timed out", {{"fr", "délai expiré"}}},
        {"Uninstall", {{"fr", "Désinstaller"}}},
        {"View", {{"fr", "Présentation"}}},
        {"Plimo Phone Webcam", {{"fr", "Webcam Portable Plimo"}}},
        {kMoveText, {{"fr", kMoveTextFr}}},
        {kRestartText, {{"fr", kRestartTextFr}}},
    };
    return table;
}

std::string translate(const std::optional<std::string>& language, const std::string& text) {
    if (!language) return text;
    const auto& table = translations();
    auto entry = table.find(text);
    if (entry == table.end()) return text;
    // The code must match exactly: "fr" finds an entry, "fr-CA" does not, which is why only the
    // part before the dash is bound.
    auto translated = entry->second.find(*language);
    return translated == entry->second.end() ? text : translated->second;
}

Locale split_locale(const std::optional<std::string>& preferred_tag,
                    const std::string& locale_identifier) {
    Locale out;
    if (preferred_tag) {
        const std::string& tag = *preferred_tag;
        auto dash = tag.find('-');
        // Without a dash, find gives npos and substr takes the whole tag. "zh-Hant-TW" gives
        // language "zh" and script "Hant"; "fr-CA" gives script "CA".
        out.language = tag.substr(0, dash);
        // Only the component right after the first "-" is the script; later ones are ignored.
        if (dash != std::string::npos) {
            auto rest = tag.substr(dash + 1);
            out.script = rest.substr(0, rest.find('-'));
        }
    }
    auto dot = locale_identifier.find('.');
    out.encoding = dot == std::string::npos ? "UTF-8" : locale_identifier.substr(dot + 1);
    // The encoding is cut off first so that it cannot end up in the region: "fr_CA.UTF-8" leaves
    // "fr_CA", hence region "CA". A plain "fr" leaves the region absent.
    auto before_dot = locale_identifier.substr(0, dot);
    auto underscore = before_dot.find('_');
    if (underscore != std::string::npos) out.region = before_dot.substr(underscore + 1);
    return out;
}

std::string describe(const Locale& locale) {
    // An absent part prints as None, while a present but empty one prints as nothing between the
    // commas.
    auto part = [](const std::optional<std::string>& p) { return p ? *p : std::string("None"); };
    return "(" + part(locale.language) + ", " + part(locale.script) + ", " + part(locale.region) +
           ", " + part(locale.encoding) + ")";
}

void bind(const std::optional<std::string>& language) {
    g_language = language;
    // The lambda captures nothing and asks for the bound language each time, so the language is
    // stored before the translator is installed.
    base::set_translator([](const std::string& text) { return translate(bound_language(), text); });
}

std::optional<std::string> bound_language() {
    return g_language;
}

}  // namespace localisation
