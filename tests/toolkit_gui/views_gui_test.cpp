// The native extensions on real windows: AppKit objects behind controls, keyboard focus, key
// equivalents, highlighting, and sheets pressed with Escape and Return.
#include <gtest/gtest.h>

#include "gui.h"
#include "views/native.h"
#include "views/sheet.h"

using namespace views;

namespace {

// These tests put the views and toolkit controls into real GTK windows and check the AppKit-style
// objects that stand behind them. A typical test builds its controls, shows and activates the
// window, sends keys with xdotool and lets the event loop run until the expected change appears.
// Keys reach only the window that has the focus, so activation must succeed before they are sent.
// The windows are scoped and so destroyed even when an assertion ends a test early.
TEST(ViewsGui, NativeAnswersTheAppKitObjectBehindEachControl) {
    gui::Scoped<views::Window> window("Native");
    toolkit::VerticalBox box;
    toolkit::Group group("Group");
    Button button("Button");
    toolkit::Entry entry;
    window.set_child(box);
    box += group;
    box += button;
    box += entry;
    EXPECT_NE(window.native(), nullptr);
    EXPECT_NE(views::native(group), nullptr);
    EXPECT_NE(button.native(), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<NSTextField>(views::native(entry)), nullptr);
    // Seen only as a Control, the window must still answer the same native object as its own
    // method does.
    EXPECT_EQ(views::native(static_cast<toolkit::Control&>(window)), window.native());
    EXPECT_EQ(toolkit::parent(entry), box.control());
    // The parent can be asked through a wrapper or through the toolkit's raw pointer.
    EXPECT_EQ(toolkit::parent(box.control()), window.control());
    EXPECT_EQ(toolkit::handle(entry), entry.handle());
    button.destroy();
    EXPECT_THROW(button.native(), std::logic_error);
}

TEST(ViewsGui, FocusMovesOnlyWhenItMustAndTheWindowClearsIt) {
    int focus_calls = 0;  // GTK's set-focus signal: one per focus change the window is asked for
    // The counter is declared before the window, so it outlives the window whose signal writes to
    // it.
    gui::Scoped<views::Window> window("Focus", {.size = std::pair{300.0, 100.0}});
    toolkit::VerticalBox box;
    toolkit::Entry entry;
    Button button("Button");
    window.set_child(box);
    box += entry;
    box += button;
    window.visible(true);
    ASSERT_TRUE(gui::activate(window.handle()));
    // Connecting after activation leaves out the focus changes made while the window was being
    // shown.
    g_signal_connect(
        gui::widget(window.handle()), "set-focus",
        G_CALLBACK(+[](GtkWindow*, GtkWidget*, gpointer calls) { ++*static_cast<int*>(calls); }),
        &focus_calls);

    // The window itself clears the focus, also when nothing holds it.
    window.focus(window);
    // With no control focused, the window itself is reported as the holder, not null.
    EXPECT_EQ(window.focus(), window.native());
    window.focus(window);
    EXPECT_EQ(window.focus(), window.native());

    window.focus(entry);
    EXPECT_EQ(window.focus(), views::native(entry));
    ASSERT_TRUE(gui::xdotool({"type", "--delay", "30", "hello"}));
    ASSERT_TRUE(gui::pumpUntil([&] { return entry.text() == "hello"; }));
    // Giving the focus to its holder makes no call: the entry keeps its caret and unselected text.
    int before = focus_calls;
    // In GTK, grabbing the focus for an entry selects its whole text, and the next typed character
    // would replace it. Skipping the call for the current holder avoids that.
    window.focus(entry);
    gui::pumpFor(0.1);
    EXPECT_EQ(focus_calls, before);
    EXPECT_FALSE(gtk_editable_get_selection_bounds(GTK_EDITABLE(gui::widget(entry.handle())),
                                                   nullptr, nullptr));

    window.focus(button);
    EXPECT_GT(focus_calls, before);  // a real move is seen
    EXPECT_EQ(window.focus(), button.native());
    window.focus(window);
    EXPECT_EQ(window.focus(), window.native());
}

TEST(ViewsGui, KeysAndHighlight) {
    gui::Scoped<views::Window> window("Keys");
    toolkit::HorizontalBox box;
    int clicks = 0;
    Button plain("Plain", [&] { ++clicks; });
    Button cancel(
        "Cancel", [&] { ++clicks; }, "\x1b");
    window.set_child(box);
    box += plain;
    box += cancel;
    // A missing key is absent on the control but an empty string on the native button.
    EXPECT_EQ(plain.key(), std::nullopt);
    EXPECT_EQ(plain.native()->keyEquivalent(), "");
    EXPECT_EQ(cancel.native()->keyEquivalent(), "\x1b");
    plain.highlight();
    gui::pumpFor(0.1);
    EXPECT_TRUE(plain.native()->isHighlighted());
    EXPECT_EQ(clicks, 0);  // drawn pressed, not pressed
    // A key must be exactly one valid character: these are none, two, a bad byte and two returns.
    // The two-byte letter below passes because characters are counted, not bytes.
    for (const char* bad : {"", "ab", "\xFF", "\r\r"}) {
        EXPECT_THROW(Button("Bad", {}, std::string(bad)), std::invalid_argument) << bad;
    }
    EXPECT_NO_THROW(Button("One", {}, std::string("\xC3\xA9")).destroy());
}

// A sheet laid out as the application's prompts are: text, then Dismiss (Escape) and a default
// button (Return) at the right.
struct Prompt : Sheet {
    // The handlers keep references to the caller's two counters, which must outlive the sheet.
    // Each handler counts first and then destroys the sheet.
    Prompt(views::Window& parent, int& dismissed, int& defaulted)
        : Sheet(parent, "Prompt", {.size = std::pair{360.0, 120.0}}),
          dismiss(
              "Dismiss",
              [this, &dismissed] {
                  ++dismissed;
                  destroy();
              },
              "\x1b"),
          ok(
              "OK",
              [this, &defaulted] {
                  ++defaulted;
                  destroy();
              },
              "\r") {
        set_child(box);
        box.append(text, true);
        box += buttons;
        // The empty stretching box takes the spare width and pushes both buttons to the right.
        buttons.append(spacer, true);
        buttons += dismiss;
        buttons += ok;
        ok.highlight();
    }
    // The handlers use this sheet, so it is ended before its members go. After a button has
    // already destroyed it, this second call does nothing.
    ~Prompt() override { destroy(); }
    toolkit::VerticalBox box;
    toolkit::Label text{"Proceed?"};
    toolkit::HorizontalBox buttons;
    toolkit::HorizontalBox spacer;
    Button dismiss, ok;
};

TEST(ViewsGui, EscapeAndReturnPressTheSheetsButtons) {
    gui::Scoped<views::Window> parent("Parent", {.size = std::pair{480.0, 300.0}});
    parent.visible(true);
    ASSERT_TRUE(gui::activate(parent.handle()));
    struct Case {
        const char* key;
        int dismissed, defaulted;
    } cases[] = {{"Escape", 1, 0}, {"Return", 0, 1}};
    for (const auto& c : cases) {
        int dismissed = 0, defaulted = 0;
        Prompt sheet(parent, dismissed, defaulted);
        EXPECT_EQ(sheet.parent(), &parent);
        EXPECT_FALSE(sheet.visible());
        sheet.visible(true);
        // Until the sheet is the key window, the key press could still go to the parent.
        ASSERT_TRUE(gui::pumpUntil([&] { return sheet.native()->isKeyWindow(); })) << c.key;
        EXPECT_TRUE(sheet.visible());
        EXPECT_EQ(parent.native()->attachedSheet(), sheet.native());
        ASSERT_TRUE(gui::xdotool({"key", c.key}));
        EXPECT_TRUE(gui::pumpUntil([&] { return dismissed + defaulted > 0; })) << c.key;
        // The loop runs on a little so that a second, unwanted press would show in the counts.
        gui::pumpFor(0.1);
        EXPECT_EQ(dismissed, c.dismissed) << c.key;
        EXPECT_EQ(defaulted, c.defaulted) << c.key;
        // The handler ended and destroyed the sheet.
        EXPECT_EQ(sheet.control(), nullptr);
        EXPECT_FALSE(sheet.visible());
        EXPECT_EQ(parent.native()->attachedSheet(), nullptr);
    }
}

TEST(ViewsGui, SheetEndsWithoutBeingShownAndCannotShowOnAGoneParent) {
    gui::Scoped<views::Window> parent("Gone parent");
    Sheet never(parent, "Never shown");
    never.visible(false);  // ending a sheet that never began is harmless
    never.destroy();
    EXPECT_EQ(never.control(), nullptr);

    Sheet orphan(parent, "Orphan");
    parent.destroy();
    // Showing needs a living parent to attach to and throws without one, yet the sheet can still
    // be destroyed.
    EXPECT_THROW(orphan.visible(true), std::logic_error);
    orphan.destroy();
}

}  // namespace
