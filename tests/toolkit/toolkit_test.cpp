// The binding against a recording stand-in for libui: what reaches the toolkit, handlers, timers.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <limits>

#include "fake_toolkit.h"

using namespace toolkit;

namespace {

// These tests drive the binding's controls, menus, timers and queued functions against a fake
// toolkit that writes each call it receives as a line of text. A test builds objects, plays the
// user through the fake (a click, typed text, a close request, a timer that falls due) and then
// checks both the call log and the state of the wrappers. The fixture holds the fake and empties
// its log before each test, so counts and positions in the log belong to one test. Tests of text
// encoding, decoding and interval rounding need no fixture.
class Binding : public ::testing::Test {
  protected:
    // Only the call log is emptied here. Code that indexes timers must therefore take their count
    // first, and the test of queued functions clears that list itself.
    void SetUp() override {
        ui_ = &fake();
        ui_->calls.clear();
    }
    FakeUi& ui() { return *ui_; }
    // Call this before the control is destroyed: control() is null afterwards. A reference taken
    // earlier can still be read for its destroyed flag.
    FakeObject& object(const Control& c) { return *FakeUi::obj(c.control()); }

  private:
    FakeUi* ui_ = nullptr;
};

// ---- text passing ------------------------------------------------------------------------------

TEST(TextPassing, EncodeAppendsTwoZeroBytesAndKeepsAbsent) {
    // The expected strings are built with an explicit length because a plain literal would end at
    // its first zero byte. The last case counts 6 bytes for "Plimo ", 3 for the check mark, 1
    // space, 4 for the emoji and the 2 zeros, 16 in all.
    struct Case {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"\xC3\xA9", std::string("\xC3\xA9\0\0", 4)},
        {"", std::string("\0\0", 2)},
        {"Plimo \xE2\x9C\x93 \xF0\x9F\x93\xB7",
         std::string("Plimo \xE2\x9C\x93 \xF0\x9F\x93\xB7\0\0", 16)},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.text), c.bytes) << c.text;
    EXPECT_EQ(encode(std::nullopt), std::nullopt);
}

// In order: a lead byte without its continuation, an overlong slash, a UTF-16 surrogate, a code
// point above U+10FFFF, a byte UTF-8 does not use, and a three-byte sequence cut after two.
TEST(TextPassing, EncodeRefusesInvalidUtf8) {
    for (const char* bad :
         {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF", "\xE2\x9C"}) {
        EXPECT_THROW(encode(std::string_view(bad)), std::invalid_argument) << bad;
    }
}

TEST(TextPassing, DecodeKeepsNullAbsentAndRepairsBadBytes) {
    EXPECT_EQ(decode(nullptr), std::nullopt);
    EXPECT_EQ(decode("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
    // The bad byte becomes U+FFFD (EF BF BD) and its neighbours stay. The literals are split
    // because a hex escape would otherwise take the following "b" as another digit.
    EXPECT_EQ(decode("a\xFF"
                     "b"),
              "a\xEF\xBF\xBD"
              "b");
}

TEST_F(Binding, TextsRoundTripThroughTheToolkit) {
    Button button("\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(button.text(), "\xC3\xA9t\xC3\xA9");
    Window window("Fen\xC3\xAAtre");
    EXPECT_EQ(window.title(), "Fen\xC3\xAAtre");
    EXPECT_THROW(button.text("\xFF"), std::invalid_argument);
    window.destroy();
}

// ---- timers ------------------------------------------------------------------------------------

TEST(TimerInterval, TruncatesSecondsToWholeMilliseconds) {
    // The product is cut, not rounded: 0.0015 s is 1.5 ms and gives 1, 0.0009 s is 0.9 ms and
    // gives 0.
    struct Case {
        double seconds;
        int ms;
    } cases[] = {{0.0015, 1}, {1, 1000}, {0.01, 10}, {0.1, 100}, {2.5, 2500}, {0.0009, 0}, {0, 0}};
    for (auto c : cases) EXPECT_EQ(Timer::interval_ms(c.seconds), c.ms) << c.seconds;
    // A negative interval is refused even where truncation would give 0. The last value is finite,
    // but 3e6 s is 3e9 ms, more than a 32-bit int holds.
    for (double bad : {-0.5, std::nan(""), std::numeric_limits<double>::infinity(), 3e6}) {
        EXPECT_THROW(Timer::interval_ms(bad), std::invalid_argument) << bad;
    }
}

TEST_F(Binding, TimerIsScheduledWithTheTruncatedInterval) {
    Timer timer;
    timer.after(0.0015, [] { return true; });
    EXPECT_EQ(ui().calls.back(), "uiTimer 1");
    timer.after(1, [] { return true; });
    EXPECT_EQ(ui().calls.back(), "uiTimer 1000");
}

// The toolkit repeats a timer while its callback answers 1. The binding maps true and nonzero
// results to 1, and false, zero and a function without a result to 0.
TEST_F(Binding, TimerAnswerFollowsTheFunctionsResult) {
    Timer timer;
    int runs_true = 0, runs_one = 0, runs_zero = 0, runs_false = 0, runs_void = 0;
    // Timers of earlier tests may still be listed, so the five below are addressed relative to
    // this start.
    size_t first = ui().timers.size();
    timer.after(0.01, [&] {
        ++runs_true;
        return true;
    });
    timer.after(0.01, [&] {
        ++runs_one;
        return 1;
    });
    timer.after(0.01, [&] {
        ++runs_zero;
        return 0;
    });
    timer.after(0.01, [&] {
        ++runs_false;
        return false;
    });
    timer.after(0.01, [&] { ++runs_void; });
    int expected[] = {1, 1, 0, 0, 0};
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < 5; ++i) EXPECT_EQ(ui().fire_timer(first + i), expected[i]);
    }
    // A stopped timer is never called again; the repeating ones ran every time.
    EXPECT_EQ(runs_true, 3);
    EXPECT_EQ(runs_one, 3);
    EXPECT_EQ(runs_zero, 1);
    EXPECT_EQ(runs_false, 1);
    EXPECT_EQ(runs_void, 1);
    // Stopping does not lower the count: three of the five have ended by now.
    EXPECT_EQ(timer.registrations(), 5u);
}

TEST_F(Binding, FailingTimerIsReportedEachTimeAndKeepsRunning) {
    Timer timer;
    size_t index = ui().timers.size();
    int runs = 0;
    // The return type is spelled out because a lambda that only throws would be deduced as void, a
    // different kind of timer function.
    timer.after(0.01, [&]() -> bool {
        ++runs;
        throw std::runtime_error("no picture");
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(ui().fire_timer(index), 1);
    EXPECT_EQ(ui().fire_timer(index), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs, 2);
    // What failed and where the timer comes from, once per failure.
    size_t first = err.find("std::runtime_error: no picture");
    ASSERT_NE(first, std::string::npos) << err;
    // The search resumes one past the first match, so it succeeds only if the second failure was
    // reported as well.
    EXPECT_NE(err.find("std::runtime_error: no picture", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("toolkit_test.cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find("timer function"), std::string::npos) << err;
}

// An interrupt ends the timer in which it occurs, whether it comes as a signal or as a thrown
// Interrupted. Unlike other failures it answers 0 and prints nothing.
TEST_F(Binding, InterruptStopsOnlyThatTimerQuietly) {
    Timer timer;
    size_t index = ui().timers.size();
    int others = 0;
    timer.after(0.01, [] {
        // The signal arrives while the timer function runs, so the true returned after it must not
        // keep the timer going.
        std::raise(SIGINT);
        return true;
    });
    timer.after(0.01, []() -> bool { throw Interrupted(); });
    timer.after(0.01, [&] {
        ++others;
        return true;
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(ui().fire_timer(index), 0);
    EXPECT_EQ(ui().fire_timer(index + 1), 0);
    EXPECT_EQ(ui().fire_timer(index + 2), 1);
    EXPECT_EQ(ui().fire_timer(index + 2), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(others, 2);
}

TEST_F(Binding, InterruptOutsideTimerFunctionsKeepsItsUsualEffect) {
    Timer timer;
    timer.after(0.01, [] { return true; });
    // The statement runs in a child process, which SIGINT must kill. A registered timer alone must
    // not leave the signal caught.
    EXPECT_EXIT(std::raise(SIGINT), testing::KilledBySignal(SIGINT), "");
}

// The toolkit still has the timer after its holder is gone. When it next falls due the binding
// answers 0 without running the function, whose captures might no longer exist.
TEST_F(Binding, TimerOfADroppedHolderStops) {
    size_t index = ui().timers.size();
    int runs = 0;
    {
        Timer timer;
        timer.after(0.01, [&] {
            ++runs;
            return true;
        });
    }
    EXPECT_EQ(ui().fire_timer(index), 0);
    EXPECT_EQ(runs, 0);
}

// ---- handlers ----------------------------------------------------------------------------------

struct CountingButton : Button {
    using Button::Button;
    int own = 0;
    // Overriding is one of two ways to handle a click. The separate counter shows whether this
    // method or a function set on the object ran.
    void on_clicked() override { ++own; }
};

TEST_F(Binding, ClickRunsTheCurrentHandler) {
    int given = 0, replaced = 0;
    Button plain("Plain");
    ui().click(plain.control());  // the default does nothing

    Button with("With", [&] { ++given; });
    ui().click(with.control());
    EXPECT_EQ(given, 1);

    CountingButton sub("Sub");
    ui().click(sub.control());
    EXPECT_EQ(sub.own, 1);
    // A replacement on one object wins over the class's handler, from the next click on.
    sub.set_on_clicked([&] { ++replaced; });
    ui().click(sub.control());
    EXPECT_EQ(sub.own, 1);
    EXPECT_EQ(replaced, 1);
    // An empty function changes nothing.
    sub.set_on_clicked({});
    ui().click(sub.control());
    // The count goes from 1 to 2 because the earlier replacement is still in force; the empty
    // function neither removed it nor brought back the override.
    EXPECT_EQ(replaced, 2);
}

// The exception must stop inside the binding, since the click comes from the toolkit's own
// callback. The report names the handler, the exception type and its message.
TEST_F(Binding, FailingHandlerIsReportedAndTheLoopGoesOn) {
    Button button("Fail", [] { throw std::runtime_error("nope"); });
    testing::internal::CaptureStderr();
    ui().click(button.control());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("on_clicked"), std::string::npos) << err;
    EXPECT_NE(err.find("std::runtime_error: nope"), std::string::npos) << err;
}

TEST_F(Binding, HandlerOfADroppedObjectRunsNothing) {
    int runs = 0;
    auto button = std::make_unique<Button>("Gone", [&] { ++runs; });
    // The toolkit's pointer is taken while the wrapper exists, so that the click can be sent after
    // the wrapper is gone.
    uiControl* ctrl = button->control();
    button.reset();  // the toolkit button lives on
    ui().click(ctrl);
    EXPECT_EQ(runs, 0);
}

TEST_F(Binding, EntryChangeHandlerAndInitialState) {
    int changes = 0;
    Entry entry({.text = "192.168.", .on_changed = [&] { ++changes; }});
    EXPECT_EQ(entry.text(), "192.168.");
    EXPECT_EQ(ui().count("uiEntrySetReadOnly 0"), 1u);  // false is applied explicitly
    ui().type(entry.control(), "1.2");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(entry.text(), "192.168.1.2");

    ui().calls.clear();
    SearchEntry search({.readonly = std::nullopt});
    EXPECT_EQ(object(search).kind, "search");
    EXPECT_EQ(ui().count("uiEntrySetReadOnly"), 0u);  // absent leaves the toolkit's default
}

// ---- UI ----------------------------------------------------------------------------------------

TEST_F(Binding, StartUpAndShouldQuit) {
    {
        // The inner scope makes the destructor run before the last check, which expects uiUninit
        // as the final call.
        UI toolkit;
        EXPECT_EQ(ui().calls.front(), "uiInit 0");  // a zeroed options record
        Menu file("File");
        Item* quit = file.append({.type = "Quit", .on_clicked = [] { FAIL() << "never called"; }});
        // A handler given for a Quit item is not registered with the toolkit; choosing the item
        // goes through the should-quit function instead.
        EXPECT_EQ(ui().count("uiMenuItemOnClicked"), 0u);
        ui().choose(quit->item());  // default answer 1: the toolkit quits
        EXPECT_EQ(ui().count("uiQuit"), 1u);
        int asked = 0;
        toolkit.set_on_should_quit([&] {
            ++asked;
            return 0;
        });
        ui().choose(quit->item());
        EXPECT_EQ(asked, 1);
        // The count is still 1 from the first choice, because the new function answered 0 and so
        // refused to quit.
        EXPECT_EQ(ui().count("uiQuit"), 1u);
        EXPECT_EQ(toolkit.quit(), 0);
    }
    EXPECT_EQ(ui().calls.back(), "uiUninit");
}

// When start-up fails, the constructor copies the toolkit's message into the exception and frees
// the original once. Nothing was initialised, so uiUninit must not follow.
TEST_F(Binding, StartUpFailureCarriesTheToolkitsText) {
    setenv("FAKE_UI_INIT_ERROR", "cannot open display", 1);
    try {
        UI toolkit;
        ADD_FAILURE() << "UI started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open display"), std::string::npos);
    }
    // The variable belongs to the whole process and would make later start-ups fail too.
    unsetenv("FAKE_UI_INIT_ERROR");
    EXPECT_EQ(ui().count("uiFreeInitError"), 1u);
    EXPECT_EQ(ui().count("uiUninit"), 0u);
}

// ---- controls ----------------------------------------------------------------------------------

TEST_F(Binding, EnabledCallsTheToolkitOnlyOnChange) {
    struct Case {
        bool start;
        bool set;
        size_t enables, disables;
    } cases[] = {
        {true, true, 0, 0}, {true, false, 0, 1}, {false, false, 0, 0}, {false, true, 1, 0}};
    for (auto c : cases) {
        Button button("B", {}, {.enabled = c.start});
        EXPECT_EQ(button.enabled(), c.start);
        // Construction may itself disable the button, so the log is emptied to count only the
        // setter's calls.
        ui().calls.clear();
        button.enabled(c.set);
        EXPECT_EQ(ui().count("uiControlEnable"), c.enables);
        EXPECT_EQ(ui().count("uiControlDisable"), c.disables);
        EXPECT_EQ(button.enabled(), c.set);
    }
}

// Unlike enabled, this setter does not compare with the current state: showing a visible label
// twice makes two calls.
TEST_F(Binding, VisibleAlwaysCallsTheToolkit) {
    Label label("shown");
    ASSERT_TRUE(label.visible());
    label.visible(true);
    label.visible(true);
    EXPECT_EQ(ui().count("uiControlShow"), 2u);
}

// After destroy the state reads as false, and setters and a second destroy do nothing. Reading the
// text or the handle has no sensible answer and throws.
TEST_F(Binding, DestroyedControlAnswersFalseAndIgnoresSetters) {
    Button button("B");
    button.destroy();
    ui().calls.clear();
    EXPECT_EQ(button.control(), nullptr);
    EXPECT_FALSE(button.enabled());
    EXPECT_FALSE(button.visible());
    button.enabled(true);
    button.visible(true);
    button.destroy();
    EXPECT_TRUE(ui().calls.empty());
    EXPECT_THROW(button.text(), std::logic_error);
    EXPECT_THROW(button.handle(), std::logic_error);
}

// libui treats destroying a control that still has a parent as a programming error, so the binding
// must remove the child from its box before it destroys it.
TEST_F(Binding, DestroyingAChildTakesItOutOfItsContainerFirst) {
    VerticalBox box;
    Label a("a"), b("b"), c("c");
    box += a;
    box.append(b, true);
    box += c;
    EXPECT_EQ(ui().count("uiBoxAppend 1"), 1u);
    b.destroy();
    EXPECT_EQ(ui().count("USER BUG"), 0u);
    // With a, b and c at 0, 1 and 2, b is removed by index 1, and c moves down to 1.
    EXPECT_EQ(ui().count("uiBoxDelete 1"), 1u);
    EXPECT_EQ(b.parent(), nullptr);
    // Indexes follow: "c" is now the second child.
    box.delete_(1);
    EXPECT_EQ(object(c).parent, nullptr);
    // Only a remains, at index 0, so 1 is now past the end.
    EXPECT_THROW(box.delete_(1), std::out_of_range);
    EXPECT_THROW(box.delete_(-1), std::out_of_range);
    EXPECT_EQ(a.parent(), &box);
}

// A toolkit control can have one parent. Each append therefore first removes the label from the
// container that holds it, also across container kinds.
TEST_F(Binding, MovingAControlDetachesItFromItsOldContainer) {
    HorizontalBox first, second;
    Group group("G");
    Label label("moving");
    first += label;
    second += label;
    group += label;
    EXPECT_EQ(ui().count("USER BUG"), 0u);
    EXPECT_EQ(label.parent(), &group);
    EXPECT_EQ(object(label).parent, &object(group));
    Window window("W");
    // A window is top level and is refused as a child.
    EXPECT_THROW(first += window, std::invalid_argument);
    window.destroy();
}

// Destruction runs down from the window through the box to the button, and each wrapper below
// drops its pointer. Without that, a later call would reach a dead toolkit object.
TEST_F(Binding, DestroyingAWindowEndsEverythingInIt) {
    Window window("W");
    VerticalBox box;
    Button button("B");
    window.set_child(box);
    box += button;
    FakeObject& toolkit_button = object(button);
    window.destroy();
    EXPECT_TRUE(toolkit_button.destroyed);
    EXPECT_EQ(box.control(), nullptr);
    EXPECT_EQ(button.control(), nullptr);
    EXPECT_FALSE(button.enabled());
}

// The wrapper keeps its own copy of the text, which answers reads and lets it skip a set that
// changes nothing.
TEST_F(Binding, LabelKeepsItsTextAndSkipsEqualSets) {
    Label empty;
    EXPECT_EQ(empty.text(), "");
    EXPECT_EQ(ui().calls.back(), "uiNewLabel ");
    // The literal is split so that the digits after the multiplication sign are not read as part
    // of its hex escape.
    Label label(
        "1440\xC3\x97"
        "1080");
    label.text(
        "1440\xC3\x97"
        "1080");
    EXPECT_EQ(ui().count("uiLabelSetText"), 0u);
    label.text("");
    label.text("");
    // The first empty text replaces the old one and makes the call; the second equals the copy and
    // makes none.
    EXPECT_EQ(ui().count("uiLabelSetText"), 1u);
    EXPECT_EQ(label.text(), "");
    EXPECT_EQ(ui().count("uiLabelText"), 0u);  // reading never asks the toolkit
}

TEST_F(Binding, MultilineEntry) {
    MultilineEntry wrapping({.readonly = true, .text = "line 1\n", .wrap = true});
    // Wrapping is decided at creation by choosing a different toolkit constructor.
    EXPECT_EQ(object(wrapping).kind, "wrapping multiline");
    EXPECT_TRUE(wrapping.readonly());
    wrapping.append("line 2");
    EXPECT_EQ(wrapping.text(), "line 1\nline 2");
    MultilineEntry plain;
    EXPECT_EQ(object(plain).kind, "multiline");
    // Neither entry was given a change handler, so no callback is registered.
    EXPECT_EQ(ui().count("uiMultilineEntryOnChanged"), 0u);
}

// ---- windows -----------------------------------------------------------------------------------

TEST_F(Binding, WindowSizesAreTruncated) {
    Window plain("Plain");
    // Without a given size the window is 100 by 100. Only the start of the entry is compared, by a
    // search limited to position 0.
    EXPECT_EQ(ui().calls.back().rfind("uiNewWindow 100 100 0", 0), 0u) << ui().calls.back();
    EXPECT_EQ(plain.size(), (std::pair{100, 100}));
    Window sized("Sized", {.size = std::pair{480.9, 300.2}, .menubar = true, .border = false});
    EXPECT_EQ(ui().count("uiNewWindow 480 300 1"), 1u);
    // The wrapper answers the width as it was given, while the toolkit received 480.
    EXPECT_EQ(sized.width(), 480.9);
    EXPECT_FALSE(sized.border());
    EXPECT_TRUE(sized.margined());
    sized.size({480.9, 300.2});
    EXPECT_EQ(ui().calls.back(), "uiWindowSetContentSize 480 300");
    // Truncation goes toward zero, so -0.5 becomes 0 and 1.99 becomes 1. Timer intervals, by
    // contrast, refuse negative values.
    sized.size(-0.5, 1.99);
    EXPECT_EQ(ui().calls.back(), "uiWindowSetContentSize 0 1");
    EXPECT_THROW(sized.size(std::nan(""), 1), std::invalid_argument);
    // 1e12 is finite but does not fit the toolkit's int.
    EXPECT_THROW(Window("Huge", {.size = std::pair{1e12, 10.0}}), std::invalid_argument);
    EXPECT_FALSE(plain.visible());  // not shown by construction
    plain.destroy();
    sized.destroy();
}

struct CountingWindow : Window {
    using Window::Window;
    int closings = 0;
    // Answering 0 keeps the window; answering 1 lets the toolkit destroy it.
    int on_closing() override {
        ++closings;
        return 0;
    }
};

TEST_F(Binding, ClosingRunsTheCurrentHandler) {
    // Default: the window destroys itself and answers 0.
    Window plain("Plain");
    EXPECT_EQ(ui().close(plain.control()), 0);
    EXPECT_EQ(plain.control(), nullptr);
    // One destruction in all: the default handler did it, and its answer of 0 keeps the toolkit
    // from doing it again.
    EXPECT_EQ(ui().count("uiControlDestroy window"), 1u);

    // A subclass keeps its window open; a replacement made later takes over.
    CountingWindow sub("Sub");
    EXPECT_EQ(ui().close(sub.control()), 0);
    EXPECT_EQ(sub.closings, 1);
    sub.set_on_closing([] { return 1; });
    EXPECT_EQ(ui().close(sub.control()), 1);
    EXPECT_EQ(sub.closings, 1);
    EXPECT_EQ(sub.control(), nullptr);  // the toolkit destroyed it

    // A handler that destroys the window and answers 1 does not get it destroyed twice.
    Window self_destroying("Self");
    // Passing this 1 on would make the toolkit destroy a window that is already gone. The binding
    // sees that the window has ended and answers 0.
    self_destroying.set_on_closing([&] {
        self_destroying.destroy();
        return 1;
    });
    ui().calls.clear();
    EXPECT_EQ(ui().close(self_destroying.control()), 0);
    EXPECT_EQ(ui().count("toolkit destroys window"), 0u);

    // A failing handler keeps the window.
    Window failing("Failing");
    // An exception counts as the answer 0, so a window whose handler failed is not lost.
    failing.set_on_closing([]() -> int { throw std::runtime_error("busy"); });
    testing::internal::CaptureStderr();
    EXPECT_EQ(ui().close(failing.control()), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("busy"), std::string::npos);
    EXPECT_NE(failing.control(), nullptr);
    failing.destroy();
}

TEST_F(Binding, ResizeRunsTheCurrentHandler) {
    Window window("W");
    int resizes = 0;
    window.set_on_resize([&] { ++resizes; });
    FakeObject& o = object(window);
    // The stored callback is called directly with its own data, as the toolkit would do after a
    // resize.
    o.resize(reinterpret_cast<uiWindow*>(&o), o.resize_data);
    EXPECT_EQ(resizes, 1);
    EXPECT_EQ(window.registrations(), 2u);  // closing, then resize
    window.destroy();
}

// ---- menus -------------------------------------------------------------------------------------

TEST_F(Binding, MenuItemsAndTheirKeys) {
    Menu view("View");
    EXPECT_EQ(view.append({.type = "Separator"}), nullptr);
    EXPECT_TRUE(view.items().empty());

    Item* check = view.append({.name = "System Extension", .type = "Check"});
    EXPECT_TRUE(check->checked());  // a new check item starts ticked and enabled
    EXPECT_TRUE(FakeUi::obj(check->item())->enabled);
    check->checked(false);
    EXPECT_FALSE(check->checked());

    Item* about = view.append({.type = "About", .enabled = false});
    EXPECT_EQ(&view.item("About"), about);
    EXPECT_FALSE(FakeUi::obj(about->item())->enabled);
    // Only a check item has a ticked state, so reading and setting it both throw here.
    EXPECT_THROW(about->checked(), std::logic_error);
    EXPECT_THROW(about->checked(true), std::logic_error);

    // The three appends below fail for a key in use, an unknown type, and neither name nor type.
    // The object count shows that validation comes before any toolkit item is made.
    size_t objects = ui().objects.size();
    EXPECT_THROW(view.append({.name = "System Extension"}), std::invalid_argument);
    EXPECT_THROW(view.append({.name = "Radio", .type = "Radio"}), std::invalid_argument);
    EXPECT_THROW(view.append({}), std::invalid_argument);
    EXPECT_EQ(ui().objects.size(), objects);  // refused items never reach the toolkit
}

TEST_F(Binding, DeletedMenuItemLeavesAndRunsNothing) {
    Menu file("File");
    int runs = 0;
    Item* open = file.append({.name = "Open", .on_clicked = [&] { ++runs; }});
    // The toolkit's pointer is kept so that the item can be chosen again after it has left the
    // menu.
    uiMenuItem* toolkit_item = open->item();
    ui().choose(toolkit_item);
    EXPECT_EQ(runs, 1);
    file.delete_("Open");
    EXPECT_EQ(ui().count("uiMenuDeleteItem"), 1u);
    EXPECT_FALSE(file.items().count("Open"));
    ui().choose(toolkit_item);
    EXPECT_EQ(runs, 1);
    EXPECT_THROW(file.delete_("Open"), std::out_of_range);
}

// ---- other threads -----------------------------------------------------------------------------

TEST_F(Binding, QueuedFunctionsRunLaterAndFailuresAreReported) {
    // Entries left by an earlier test would break the count of two and be run again below.
    ui().queued.clear();
    int runs = 0;
    queue_main([&] { ++runs; });
    queue_main([] { throw std::runtime_error("late"); });
    EXPECT_EQ(runs, 0);
    ASSERT_EQ(ui().queued.size(), 2u);
    testing::internal::CaptureStderr();
    // Each entry is a callback with its data, called here as the main loop would. The exception
    // must not escape from the call.
    for (auto [f, data] : ui().queued) f(data);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("late"), std::string::npos);
    EXPECT_EQ(runs, 1);
}

}  // namespace
