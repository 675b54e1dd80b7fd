/*
 * Checks translation keyed on the whole English text, the `_` hook that follows a bound language,
 * and the splitting of a language tag and a locale identifier into four parts. The lookup tests
 * hand the language to each call and need no set-up. The hook test changes a binding that outlives
 * it, so it ends by binding no language again. Lookup and splitting are driven by tables whose
 * rows hold input and expected result.
 */
#include "app/localisation.h"

#include <gtest/gtest.h>

namespace {

TEST(Translate, KeysAndNonKeys) {
    const std::string move =
        "This application uses a system extension.\n"
        "To do so, it must be run from the /Applications folder.\n\n"
        "Please quit, move this application to the /Applications folder,\n"
        "and try again.";
    // A row whose expected text equals its input pins the fallback: a text without an entry, or a
    // language without one, gives the text back as it came. "FR" is such a row, so the language
    // code is matched by case as well.
    struct Case {
        std::optional<std::string> language;
        std::string text, expected;
    } cases[] = {
        {"fr", "File", "Fichier"},
        {"fr", "View", "Présentation"},
        {"fr", "Plimo Phone Webcam", "Webcam Portable Plimo"},
        {"fr", "Connected", "connecté"},
        {"fr", "connected", "connected"},  // case matters
        {"fr", "timed out", "délai expiré"},
        {"fr", "Connection refused", "Connection refused"},
        {"fr", "File ", "File "},  // whole text only
        {"fr", move,
         "Cette application fait appel à une extension système.\n"
         "Pour cela, elle doit être exécutée à partir du dossier /Applications.\n\n"
         "Veuillez quitter l'application, la déplacer vers le dossier /Applications\n"
         "et essayer à nouveau."},
        {"fr", move + "\n", move + "\n"},  // a line-break variant is not a key
        {"fr",
         "The system extension was successfully installed.\n\nRestart this application for changes "
         "to take effect.",
         "L'extension système a été installée correctement.\n\nRelancez l'application pour que les "
         "changements soient pris en compte."},
        {"en", "File", "File"},
        {"de", "Quit", "Quit"},
        {std::nullopt, "Quit", "Quit"},
        {"FR", "Quit", "Quit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(localisation::translate(c.language, c.text), c.expected);
    }
}

TEST(Translate, EveryEntryHasExactlyFrench) {
    // A size of one and the presence of "fr" together rule out an entry in another language. The
    // size check ends the test at the first entry that breaks it.
    for (const auto& [english, by_language] : localisation::translations()) {
        ASSERT_EQ(by_language.size(), 1u) << english;
        EXPECT_TRUE(by_language.count("fr")) << english;
    }
}

TEST(Translate, UnderscoreFollowsTheBinding) {
    localisation::bind(std::nullopt);
    EXPECT_EQ(_("Help"), "Help");
    localisation::bind("fr");
    EXPECT_EQ(_("Help"), "Aide");
    localisation::bind("en");
    EXPECT_EQ(_("Help"), "Help");
    localisation::bind(std::nullopt);
}

TEST(Locale, SplitsTagsAndIdentifiers) {
    using L = localisation::Locale;
    // The first two parts come from the tag, the last two from the identifier, cut at its first
    // underscore and then its first dot. "zh-Hans-CN" gives zh and Hans, with CN dropped, while
    // "zh_Hans_CN.UTF-8" gives Hans_CN and UTF-8. An identifier without a dot counts as UTF-8.
    struct Case {
        std::optional<std::string> tag;
        std::string identifier;
        L expected;
    } cases[] = {
        {"fr-CA", "fr_CA.UTF-8", {"fr", "CA", "CA", "UTF-8"}},
        {"fr", "fr_FR", {"fr", std::nullopt, "FR", "UTF-8"}},
        {"en-GB", "en_GB.ISO8859-1", {"en", "GB", "GB", "ISO8859-1"}},
        {"zh-Hans-CN", "zh_Hans_CN.UTF-8", {"zh", "Hans", "Hans_CN", "UTF-8"}},
        {"de", "C", {"de", std::nullopt, std::nullopt, "UTF-8"}},
        {"en", "en_US.UTF-8.extra", {"en", std::nullopt, "US", "UTF-8.extra"}},
        {std::nullopt, "en_US", {std::nullopt, std::nullopt, "US", "UTF-8"}},
        {"", "", {"", std::nullopt, std::nullopt, "UTF-8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(localisation::split_locale(c.tag, c.identifier), c.expected);
    }
    // An absent part is written as None, so the output has four fields whatever is missing.
    EXPECT_EQ(localisation::describe({"fr", std::nullopt, "CA", "UTF-8"}), "(fr, None, CA, UTF-8)");
}

}  // namespace
