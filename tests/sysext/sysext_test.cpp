// Reading the extension inventory, the panel's states and what the outcomes of requests lead to.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <SystemExtensions/SystemExtensionsStore.h>

#include "sysext/extensions.h"
#include "counting_app.h"

namespace {

using sysext::ExtensionRecord;
using sysext::Inventory;

// A heading like this holds parentheses but no tab, and the shortest row needs four tabs, so it
// cannot be cut into columns.
const char* const kCategory =
    "--- com.apple.system_extension.cmio (Go to 'System Settings > General > Login Items & "
    "Extensions > Camera Extensions' to modify these system extension(s))\n";
// This line has five tabs and fits the row pattern column by column, so the parser cannot leave it
// out by its shape alone.
const char* const kHeader = "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";

struct ParseCase {
    const char* what;
    std::string output;
    Inventory expected;
};

// The instantiation runs these as Outputs/Parse. The plain TEST(Parse, ...) cases further down
// derive from testing::Test and do not use this class.
class Parse : public testing::TestWithParam<ParseCase> {};

// Compares whole inventories, so an entry too many fails just as a missing one does.
TEST_P(Parse, ReadsRowsAndSkipsTheRest) {
    EXPECT_EQ(sysext::parse_system_extensions(GetParam().output), GetParam().expected)
        << GetParam().what;
}

// Entries are keyed by the identifier without the version that shares its column: this text
// followed by " (1.0.0/7)" gives this key and the version "1.0.0/7".
const std::string kCamId = "com.plimo.webcam.camera-extension";

INSTANTIATE_TEST_SUITE_P(
    Outputs, Parse,
    testing::Values(
        ParseCase{"no extensions", "0 extension(s)\n", {}},
        ParseCase{"header only never becomes an entry",
                  std::string("1 extension(s)\n") + kCategory + kHeader,
                  {}},
        ParseCase{"enabled and active, newer category suffix",
                  std::string("1 extension(s)\n") + kCategory + kHeader + "*\t*\tPLIMOTEAM0\t" +
                      kCamId + " (1.0.0/1.0.0)\tPlimo Phone Webcam\t[activated enabled]\n",
                  {{kCamId,
                    {true, true, "PLIMOTEAM0", "1.0.0/1.0.0", "Plimo Phone Webcam",
                     "activated enabled"}}}},
        ParseCase{"empty marks mean false; waiting for the user",
                  std::string("1 extension(s)\n--- com.apple.system_extension.cmio\n") + kHeader +
                      "\t\tPLIMOTEAM0\t" + kCamId +
                      " (1.0.0/7)\tPlimo Phone Webcam\t[activated waiting for user]\n",
                  {{kCamId,
                    {false, false, "PLIMOTEAM0", "1.0.0/7", "Plimo Phone Webcam",
                     "activated waiting for user"}}}},
        ParseCase{"terminated rows are skipped even with both marks",
                  std::string(kHeader) + "*\t*\tT\t" + kCamId +
                      " (1.0/1)\tCam\t[terminated waiting to uninstall on reboot]\n",
                  {}},
        ParseCase{"the later of two rows with one identifier wins",
                  std::string(kHeader) + "\t*\tT\t" + kCamId +
                      " (1.0/1)\tOld\t[activated waiting for user]\n" + "*\t*\tT\t" + kCamId +
                      " (2.0/2)\tNew\t[activated enabled]\n",
                  {{kCamId, {true, true, "T", "2.0/2", "New", "activated enabled"}}}},
        ParseCase{"a row without its name column is an entry with an empty name",
                  "*\t*\t2MMRE5MTB8\tcom.example.cam (30.0.0/6132306234)\t[activated enabled]\n",
                  {{"com.example.cam",
                    {true, true, "2MMRE5MTB8", "30.0.0/6132306234", "", "activated enabled"}}}},
        ParseCase{"an empty name column is an entry with an empty name",
                  "*\t*\tT\tcom.example.cam (1.0/1)\t\t[activated enabled]\n",
                  {{"com.example.cam", {true, true, "T", "1.0/1", "", "activated enabled"}}}},
        ParseCase{"a name of 50,000 characters",
                  "*\t*\tT\tcom.example.cam (1.0/1)\t" + std::string(50000, 'n') +
                      "\t[activated enabled]\n",
                  {{"com.example.cam",
                    {true, true, "T", "1.0/1", std::string(50000, 'n'), "activated enabled"}}}},
        ParseCase{"a mark other than * is false; text after ] is allowed; CRLF",
                  "x\t**\tT\tcom.a (1/1)\tA\t[activated enabled] extra\r\n",
                  {{"com.a", {false, false, "T", "1/1", "A", "activated enabled"}}}},
        ParseCase{"garbage and near misses are ignored",
                  "systemextensionsctl[12:34] Cannot getLocalizedStringForKey\n"
                  "*\t*\tT\tcom.a 1.0\tA\t[activated enabled]\n"   // no parentheses
                  "*\t*\t\tcom.b (1/1)\tB\t[activated enabled]\n"  // no team
                  "*\t*\tT\tcom.c (1/1)\tC\tactivated enabled\n"   // no brackets
                  "\xff\xfe\t\t\n",
                  {}}));

// Where a line can be cut into columns in more than one way (columns may hold tabs, brackets and
// parentheses), the parser reads it as the row pattern with greedy groups does, the pattern that
// documents the format. Lines are made from rows whose columns are drawn from the separators'
// own characters, so that many match and many are ambiguous.
TEST(Parse, CutsAmbiguousLinesAsTheGreedyRowPatternDoes) {
    // Groups 1 to 7 are the two marks, team, identifier, version, name and state. Greedy means
    // that surplus tabs go to the earliest column: "a\t*\t*\tT\tid (1)\tn\t[s]" has one tab too
    // many, so group 1 is "a\t*" (not a mark) and group 2 is "*". A dot matches neither "\r" nor
    // "\n", so a carriage return inside a column prevents a match.
    const std::regex with_name("(.*)\t(.*)\t(.+)\t(.+) [(](.+)[)]\t(.+)\t\\[(.*)\\]");
    // Has to be tried after with_name, because some lines fit both: the end "(1)\t[x]\t[s]" is
    // name "[x]" and state "s" there, but state "x]\t[s" here.
    const std::regex without_name("(.*)\t(.*)\t(.+)\t(.+) [(](.+)[)]\t\\[(.*)\\]");
    // The empty group stands where the name would be, which keeps the state in group 7 as in
    // with_name. That pattern wants at least one character for a name, so it does not take an
    // empty column itself.
    const std::regex empty_name("(.*)\t(.*)\t(.+)\t(.+) [(](.+)[)]\t()\t\\[(.*)\\]");
    const char* const pieces[] = {"a", "*", "\t", " ", "(", ")", "[", "]", "\r", " (", ")\t"};
    // The fixed seed repeats the same lines on every run of one build. Another standard library
    // may map the same random numbers to other lines, since the distributions' algorithms are not
    // standardised.
    std::mt19937 random(13);
    // Joins between zero and `most` pieces. A column may come out empty, which is fine for a mark
    // but rules out a match where the pattern asks for at least one character.
    auto column = [&](int most) {
        std::string s;
        for (int i = std::uniform_int_distribution<>(0, most)(random); i > 0; --i)
            s += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(random)];
        return s;
    };
    int matched = 0;
    for (int i = 0; i < 20000; ++i) {
        // The order in which these column() calls run is up to the compiler, so a failing line is
        // best reproduced from its printed text, not from the seed.
        std::string line = column(1) + "\t" + column(1) + "\t" + column(2) + "\t" + column(2) +
                           " (" + column(2) + ")\t";
        // About two lines in three get a name column, and that column can be empty, which produces
        // the "\t\t[" form.
        if (random() % 3 != 0) line += column(2) + "\t";
        // The text after the bracket can hold another "]", and the state then reaches to the last
        // one: "[a]a]" gives "a]a".
        line += "[" + column(2) + "]" + column(2);
        Inventory expected;
        std::smatch m;
        // The match must begin at the first character but may stop before the end, so text after
        // the last "]" is ignored. Without this flag a line starting with "\r" could match from
        // its second character.
        const auto from_start = std::regex_constants::match_continuous;
        // A row of six columns is read first, then one of five, then six with an empty name.
        if (std::regex_search(line, m, with_name, from_start)) {
            expected[m[4]] = {m[1] == "*", m[2] == "*", m[3], m[5], m[6], m[7]};
        } else if (std::regex_search(line, m, without_name, from_start)) {
            // There is no name group in this pattern, so the state is group 6 here and not 7.
            expected[m[4]] = {m[1] == "*", m[2] == "*", m[3], m[5], "", m[6]};
        } else if (std::regex_search(line, m, empty_name, from_start)) {
            expected[m[4]] = {m[1] == "*", m[2] == "*", m[3], m[5], "", m[7]};
        }
        matched += !expected.empty();
        // Lines that fit no pattern are checked too: the parser must then return an empty
        // inventory. The printed form escapes tabs and carriage returns, so they can be told apart
        // in the message.
        ASSERT_EQ(sysext::parse_system_extensions(line), expected) << testing::PrintToString(line);
    }
    // Requires more than one line in ten to match; otherwise the loop could pass by comparing
    // empty inventories.
    EXPECT_GT(matched, 2000) << "too few lines matched to say much";
}

// What the platform's systemextensionsctl lists is what Plimo reads back, named or not: an
// extension without a name must not vanish from the inventory (it is listed under its identifier).
TEST(Parse, ReadsWhatThePlatformLists) {
    // The unnamed record's name and active flag are never set below. The expected values therefore
    // rely on the record's defaults: its identifier appears as the name, and active reads as
    // false.
    sysext_store::Record named, unnamed;
    named.teamID = unnamed.teamID = "PLIMOTEAM1";
    named.bundleID = kCamId;
    unnamed.bundleID = "com.example.unnamed";
    named.shortVersion = unnamed.shortVersion = "1.0.0";
    named.bundleVersion = unnamed.bundleVersion = "1";
    named.name = "Plimo Camera Extension";
    named.state = unnamed.state = sysext_store::kStateActivatedEnabled;
    named.enabled = named.active = unnamed.enabled = true;
    const Inventory expected{
        {kCamId,
         {true, true, "PLIMOTEAM1", "1.0.0/1", "Plimo Camera Extension", "activated enabled"}},
        {"com.example.unnamed",
         {true, false, "PLIMOTEAM1", "1.0.0/1", "com.example.unnamed", "activated enabled"}}};
    // Goes through the text form and back, where the two version fields are joined: "1.0.0" and
    // "1" return as "1.0.0/1".
    EXPECT_EQ(sysext::parse_system_extensions(sysext_store::format_list({false, {named, unnamed}})),
              expected);
}

// After the status text, the flags follow a pattern in the cases below: the first is set when the
// extension is not listed, the second when it is listed but not enabled, the third whenever it is
// listed.
struct LookCase {
    std::optional<std::string> extension;
    Inventory inventory;
    sysext::SysExtView::Look expected;
};

TEST(Panel, PicksTheFirstStateThatApplies) {
    // The state text says disabled while the enabled mark is set, and the expected status is still
    // enabled: the mark decides, not the text.
    ExtensionRecord enabled_inactive{true, false, "T", "1/1", "Cam", "activated disabled"};
    ExtensionRecord waiting{false, true, "T", "1/1", "Cam", "activated waiting for user"};
    const LookCase cases[] = {
        {std::nullopt, {{kCamId, waiting}}, {"Status: extension not found", false, false, false}},
        {kCamId, {}, {"Status: not installed", true, false, false}},
        {kCamId, {{"com.other", waiting}}, {"Status: not installed", true, false, false}},
        // The active flag plays no part: enabled but not active reads as installed and enabled.
        {kCamId,
         {{kCamId, enabled_inactive}},
         {"Status: installed and enabled", false, false, true}},
        {kCamId, {{kCamId, waiting}}, {"Status: installed, not enabled", false, true, true}},
    };
    for (const LookCase& c : cases) {
        EXPECT_EQ(sysext::SysExtView::look(c.extension, c.inventory), c.expected)
            << c.expected.status;
    }
}

TEST(Outcomes, OnlyACompletedActivationOffersTheRestart) {
    CountingApp app;
    sysext::OSSystemExtensionActivationRequestDelegate delegate(&app);
    auto activation = OSSystemExtensionRequest::activationRequestForExtension(kCamId, nullptr);
    auto deactivation = OSSystemExtensionRequest::deactivationRequestForExtension(kCamId, nullptr);

    // The counter is never reset, so the two calls that must not count come first and the
    // completed activation then moves it from 0 to 1. Each of the two differs from that last call
    // in one respect, the result or the kind of request.
    delegate.request(activation, OSSystemExtensionRequestResultWillCompleteAfterReboot);
    EXPECT_EQ(app.restarts, 0);
    delegate.request(deactivation, OSSystemExtensionRequestResultCompleted);
    EXPECT_EQ(app.restarts, 0);
    delegate.request(activation, OSSystemExtensionRequestResultCompleted);
    EXPECT_EQ(app.restarts, 1);
    EXPECT_EQ(app.moves, 0);
}

TEST(Outcomes, TheParentLocationCodeOpensTheMovePromptInAnyDomain) {
    CountingApp app;
    sysext::OSSystemExtensionActivationRequestDelegate delegate(&app);
    auto request = OSSystemExtensionRequest::activationRequestForExtension(kCamId, nullptr);
    const struct {
        const char* domain;
        long code;
        int moves;
    } cases[] = {
        {OSSystemExtensionErrorDomain, OSSystemExtensionErrorUnsupportedParentBundleLocation, 1},
        {"NSCocoaErrorDomain", 3, 1},
        {OSSystemExtensionErrorDomain, OSSystemExtensionErrorRequestCanceled, 0},
        {OSSystemExtensionErrorDomain, OSSystemExtensionErrorExtensionNotFound, 0},
    };
    for (const auto& c : cases) {
        // Reset for each row so that every outcome is judged alone. The restart counter is left
        // running, and the check after the loop covers all four errors.
        app.moves = 0;
        delegate.request(request, std::make_shared<NSError>(c.domain, c.code, "refused"));
        EXPECT_EQ(app.moves, c.moves) << c.domain << " " << c.code;
    }
    EXPECT_EQ(app.restarts, 0);
}

TEST(Outcomes, ADelegateWithoutApplicationOnlyLogsAndAlwaysReplaces) {
    sysext::OSSystemExtensionActivationRequestDelegate delegate;
    auto request = OSSystemExtensionRequest::activationRequestForExtension(kCamId, nullptr);
    auto props = std::make_shared<OSSystemExtensionProperties>(nullptr, kCamId, "1", "1.0");
    // The same properties serve as the existing and the new extension, so replacement does not
    // depend on a newer version.
    EXPECT_EQ(delegate.request(request, props, props), OSSystemExtensionReplacementActionReplace);
    // The tests above show that a completed activation and error code 3 reach the application.
    // Here there is none, and the test passes if these calls return without a crash.
    delegate.request(request, OSSystemExtensionRequestResultCompleted);
    delegate.request(request, std::make_shared<NSError>(OSSystemExtensionErrorDomain, 3L));
    delegate.requestNeedsUserApproval(request);
}

TEST(Requests, AnAbsentExtensionSubmitsNothing) {
    EXPECT_EQ(sysext::submit_extension_request(std::nullopt, true), nullptr);
    EXPECT_EQ(sysext::submit_extension_request(std::nullopt, false), nullptr);
}

}  // namespace

namespace sysext {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the record's own
// namespace. Flags print as 1 or 0, for example "{1,0,T,1/1,Cam,activated disabled}".
void PrintTo(const ExtensionRecord& r, std::ostream* os) {
    *os << "{" << r.enabled << "," << r.active << "," << r.teamID << "," << r.version << ","
        << r.name << "," << r.state << "}";
}
}  // namespace sysext
