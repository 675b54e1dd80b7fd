// libui over GTK3, through its C API: what a program sees of windows, controls, menus, the loop,
// timers and the thread-safe queue.
#include <gtest/gtest.h>
#include <ui.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "gui_helpers.h"

using namespace guitest;

namespace {

// Without a display uiInit answers an error text (freed with uiFreeInitError) instead of failing.
TEST(UiInit, WithoutADisplayAnswersAnError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, GTK not started yet
    // The child reports in two ways: its exit code says whether the error text names the display,
    // and its standard error must match the pattern. The text is inspected and printed before
    // uiFreeInitError releases it. If uiInit succeeded, err is null, so "(null)" is printed and
    // the exit code is 1.
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            uiInitOptions o{};
            const char* err = uiInit(&o);
            bool named = err && std::string(err).find("display") != std::string::npos;
            fprintf(stderr, "uiInit: %s\n", err ? err : "(null)");
            uiFreeInitError(err);
            exit(named ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "uiInit: .*display");
}

// Each test gets its own uiInit and uiUninit. Destroying a window takes its controls along, so
// only windows are registered here. A control that never gets a parent, or is detached from one,
// must be destroyed by the test itself, because uiUninit stops the program on a control that is
// still alive.
class UiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With this style a death test runs the test binary again for that one test, so the child
        // passes through this SetUp too and its statement finds the library initialised.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        uiInitOptions o{};
        const char* err = uiInit(&o);
        // A failed assertion here is fatal, so the test body is skipped when the library did not
        // start.
        ASSERT_EQ(err, nullptr) << err;
    }
    void TearDown() override {
        // Windows go before uiUninit, which accepts no living controls.
        for (uiWindow* w : windows_) uiControlDestroy(uiControl(w));
        uiUninit();
    }
    // A window destroyed by the fixture at the end, unless the test forgets it with `gone`.
    uiWindow* window(const char* title, int hasMenubar = 0, int w = 300, int h = 200) {
        uiWindow* win = uiNewWindow(title, w, h, hasMenubar);
        // Windows are kept in order of creation, so a test can reach its first one as windows_[0].
        windows_.push_back(win);
        return win;
    }
    // This only compares pointers, so it can be called after the window is destroyed. Without it
    // TearDown would destroy the same window a second time.
    void gone(uiWindow* w) { std::erase(windows_, w); }
    static GtkWidget* widget(void* c) {
        return reinterpret_cast<GtkWidget*>(uiControlHandle(uiControl(c)));
    }
    // Takes over a string that libui allocated: the characters are copied before uiFreeText
    // releases them. A null answer becomes "(null)", so a comparison fails with readable output.
    static std::string text(char* s) {
        std::string r = s ? s : "(null)";
        uiFreeText(s);
        return r;
    }

    std::vector<uiWindow*> windows_;
};

// The data pointer must be an int that outlives the registration. The wrappers below exist because
// each kind of control passes different arguments before the data pointer.
int count(void* data) {
    return ++*static_cast<int*>(data);
}
void countEntry(uiEntry*, void* data) {
    count(data);
}
void countMultiline(uiMultilineEntry*, void* data) {
    count(data);
}
void countMenu(uiMenuItem*, uiWindow*, void* data) {
    count(data);
}

TEST_F(UiTest, NewWindowsAreHiddenAndChildrenShowWhenAdded) {
    uiWindow* w = window("Hidden");
    EXPECT_FALSE(uiControlVisible(uiControl(w)));
    EXPECT_EQ(uiControlToplevel(uiControl(w)), 1);
    // The size is asked for while the window is still hidden, so it must be the requested content
    // size, here the fixture's default of 300 by 200.
    int cw = 0, ch = 0;
    uiWindowContentSize(w, &cw, &ch);
    EXPECT_EQ(cw, 300);
    EXPECT_EQ(ch, 200);

    uiBox* box = uiNewVerticalBox();
    uiButton* shown = uiNewButton("shown");
    uiButton* hidden = uiNewButton("hidden");
    uiControlHide(uiControl(hidden));  // hidden before it was ever added: stays hidden
    uiBoxAppend(box, uiControl(shown), 0);
    uiBoxAppend(box, uiControl(hidden), 0);
    uiWindowSetChild(w, uiControl(box));
    EXPECT_TRUE(uiControlVisible(uiControl(shown)));
    EXPECT_FALSE(uiControlVisible(uiControl(hidden)));
    EXPECT_EQ(uiControlParent(uiControl(shown)), uiControl(box));
    EXPECT_EQ(uiControlParent(uiControl(box)), uiControl(w));
    EXPECT_FALSE(uiControlVisible(uiControl(w)));

    // Deleting from a box detaches without destroying.
    uiBoxDelete(box, 0);
    // Index 0 was the button appended first; the hidden one stays in the box.
    EXPECT_EQ(uiControlParent(uiControl(shown)), nullptr);
    EXPECT_EQ(text(uiButtonText(shown)), "shown");
    // Once detached, the button is no longer destroyed along with the window, so the test has to
    // do it before uiUninit.
    uiControlDestroy(uiControl(shown));

    uiControlShow(uiControl(w));
    // Mapping completes only while the loop handles events, so the test pumps instead of checking
    // at once.
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(widget(w)) != 0; }));
    EXPECT_TRUE(uiControlVisible(uiControl(w)));
}

TEST_F(UiTest, HandlesAreTheDocumentedGtkWidgets) {
    struct Case {
        const char* what;
        uiControl* c;
        GType type;
    };
    uiBox* box = uiNewHorizontalBox();
    // The window row registers itself as windows_[0], which the code below uses. The type check
    // also accepts subclasses: a search entry would pass as a plain entry, but not the other way
    // round.
    const Case cases[] = {
        {"window", uiControl(window("Handles")), GTK_TYPE_WINDOW},
        {"button", uiControl(uiNewButton("b")), GTK_TYPE_BUTTON},
        {"box", uiControl(box), GTK_TYPE_BOX},
        {"entry", uiControl(uiNewEntry()), GTK_TYPE_ENTRY},
        {"search entry", uiControl(uiNewSearchEntry()), GTK_TYPE_SEARCH_ENTRY},
        {"label", uiControl(uiNewLabel("l")), GTK_TYPE_LABEL},
        {"group", uiControl(uiNewGroup("g")), GTK_TYPE_FRAME},
        {"multiline entry", uiControl(uiNewMultilineEntry()), GTK_TYPE_SCROLLED_WINDOW},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(widget(c.c), c.type)) << c.what;
        // The window and the box itself are left out, as neither can go into the box. Every other
        // control gets a parent here, so that destroying the window destroys it too.
        if (c.c != uiControl(windows_[0]) && c.c != uiControl(box)) uiBoxAppend(box, c.c, 0);
    }
    uiWindowSetChild(windows_[0], uiControl(box));  // destroyed with the window
    // The AppKit layer relies on these: the window's and the group's content views.
    EXPECT_NE(g_object_get_data(G_OBJECT(widget(windows_[0])), "ui-content-view"), nullptr);
    // Index 6 is the group's row, so this number must change if rows are added or moved before it.
    EXPECT_TRUE(GTK_IS_BOX(g_object_get_data(G_OBJECT(widget(cases[6].c)), "ui-content-view")));
}

TEST_F(UiTest, SettersRunNoChangeCallbacks) {
    int calls = 0;
    uiEntry* entry = uiNewEntry();
    uiEntry* search = uiNewSearchEntry();
    uiMultilineEntry* ml = uiNewMultilineEntry();
    uiEntryOnChanged(entry, countEntry, &calls);
    uiEntryOnChanged(search, countEntry, &calls);
    uiMultilineEntryOnChanged(ml, countMultiline, &calls);
    uiEntrySetText(entry, "192.168.1.2");
    uiEntrySetText(search, "find");
    uiMultilineEntrySetText(ml, "one");
    uiMultilineEntryAppend(ml, " two");
    pumpFor(0.4);  // a search entry reports changes after a delay
    EXPECT_EQ(calls, 0);
    // The texts show that the setters did take effect, so the zero count does not merely mean that
    // nothing changed.
    EXPECT_EQ(text(uiEntryText(entry)), "192.168.1.2");
    EXPECT_EQ(text(uiEntryText(search)), "find");
    EXPECT_EQ(text(uiMultilineEntryText(ml)), "one two");
    // These three never had a parent, so no window destroys them.
    for (uiControl* c : {uiControl(entry), uiControl(search), uiControl(ml)}) uiControlDestroy(c);
}

TEST_F(UiTest, TypingRunsTheChangeCallbacks) {
    uiWindow* w = window("Typing");
    uiBox* box = uiNewVerticalBox();
    uiEntry* entry = uiNewEntry();
    uiEntry* search = uiNewSearchEntry();
    int entryCalls = 0, searchCalls = 0;
    uiEntryOnChanged(entry, countEntry, &entryCalls);
    uiEntryOnChanged(search, countEntry, &searchCalls);
    uiBoxAppend(box, uiControl(entry), 0);
    uiBoxAppend(box, uiControl(search), 0);
    uiWindowSetChild(w, uiControl(box));
    uiControlShow(uiControl(w));
    // Typed keys go to whichever window has the keyboard focus, so the test cannot go on unless
    // this one is active.
    ASSERT_TRUE(activate(widget(w)));

    gtk_widget_grab_focus(widget(entry));
    xdotool({"type", "--delay", "20", "10.0"});
    EXPECT_TRUE(pumpUntil([&] { return text(uiEntryText(entry)) == "10.0"; }));
    EXPECT_EQ(entryCalls, 4);  // one per typed character

    gtk_widget_grab_focus(widget(search));
    xdotool({"type", "--delay", "20", "ab"});
    // Because a search entry reports late, two quick keys can be merged into one report. The test
    // therefore asks for at least one call, not two.
    EXPECT_TRUE(pumpUntil([&] { return searchCalls > 0; }));
    EXPECT_EQ(text(uiEntryText(search)), "ab");
}

struct Closing {
    int answer;
    bool destroyItself;  // the handler destroys the window and answers 0, as bindings often do
    int calls = 0;
};

int onClosing(uiWindow* w, void* data) {
    auto* c = static_cast<Closing*>(data);
    ++c->calls;
    // The Closing belongs to the test and not to the window, so its answer can still be read after
    // the window is destroyed.
    if (c->destroyItself) uiControlDestroy(uiControl(w));
    return c->answer;
}

TEST_F(UiTest, TheClosingAnswerDecidesWhetherTheWindowGoes) {
    struct Case {
        const char* what;
        Closing closing;
        bool destroyed;
    };
    // Each row is taken by value because the handler counts into its Closing, so every case starts
    // from zero calls.
    for (Case c : {Case{"answer 0: stays", {0, false}, false},
                   Case{"answer 1: libui destroys it", {1, false}, true},
                   Case{"handler destroys it, answers 0", {0, true}, true}}) {
        SCOPED_TRACE(c.what);
        uiWindow* w = window("Closing");
        uiWindowOnClosing(w, onClosing, &c.closing);
        uiControlShow(uiControl(w));
        GtkWidget* gw = widget(w);
        bool destroyed = false;
        g_signal_connect(gw, "destroy",
                         G_CALLBACK(+[](GtkWidget*, gpointer p) { *static_cast<bool*>(p) = true; }),
                         &destroyed);
        ASSERT_TRUE(activate(gw));
        xdotool({"key", "alt+F4"});  // the window manager's close
        EXPECT_TRUE(pumpUntil([&] { return c.closing.calls > 0; }));
        // The extra time lets a second call or a late destruction show up before the counts are
        // checked.
        pumpFor(0.2);
        EXPECT_EQ(c.closing.calls, 1);
        EXPECT_EQ(destroyed, c.destroyed);
        if (destroyed)
            gone(w);
        else
            EXPECT_TRUE(uiControlVisible(uiControl(w)));
    }
}

TEST_F(UiTest, DefaultClosingKeepsTheWindow) {
    uiWindow* w = window("Default closing");
    uiControlShow(uiControl(w));
    ASSERT_TRUE(activate(widget(w)));
    xdotool({"key", "alt+F4"});
    // Nothing is expected to happen, so there is no condition to wait for, only a fixed time in
    // which a wrong close would show.
    pumpFor(0.3);
    EXPECT_TRUE(uiControlVisible(uiControl(w)));
}

TEST_F(UiTest, QuitEndsTheLoopAfterPendingWork) {
    struct State {
        std::vector<std::string> log;
    } s;
    // Queued before the loop runs, this call must wait for uiMain. The log proves it: "uiQuit
    // returned" comes first, then uiMain works off the queue although quitting was already
    // requested, and only then returns.
    uiQueueMain([](void* p) { static_cast<State*>(p)->log.push_back("queued before"); }, &s);
    uiQuit();
    s.log.push_back("uiQuit returned");
    uiMain();
    s.log.push_back("uiMain returned");
    EXPECT_EQ(s.log,
              (std::vector<std::string>{"uiQuit returned", "queued before", "uiMain returned"}));

    // From inside the loop, too: the timer that quits runs to its end first.
    uiTimer(
        5,
        [](void* p) {
            uiQuit();
            static_cast<State*>(p)->log.push_back("timer after uiQuit");
            return 0;
        },
        &s);
    uiMain();
    EXPECT_EQ(s.log.back(), "timer after uiQuit");
}

TEST_F(UiTest, QueueMainRunsEveryCallOnTheUiThreadInOrder) {
    struct State {
        // Records the thread that creates the State, which is the one that later runs uiMain.
        std::thread::id ui = std::this_thread::get_id();
        std::vector<int> seen;
        bool allOnUi = true;
    } s;
    struct Call {
        State* s;
        int n;
    };
    // Static, so that the callback can use it without capturing; a lambda with captures would not
    // convert to the C function pointer.
    static constexpr int kCalls = 200;
    std::thread worker([&] {
        for (int i = 0; i < kCalls; ++i)
            uiQueueMain(
                [](void* p) {
                    auto* c = static_cast<Call*>(p);
                    // One call on a wrong thread makes this false for good. The vector needs no
                    // lock as long as every call runs on the one UI thread.
                    c->s->allOnUi &= std::this_thread::get_id() == c->s->ui;
                    c->s->seen.push_back(c->n);
                    // The call numbered 199 ends the loop. If calls ran out of order, some would
                    // be missing when uiMain returns and the size check would fail.
                    if (c->n == kCalls - 1) uiQuit();
                    // Each Call is allocated by the worker and owned by its callback, which runs
                    // once.
                    delete c;
                },
                new Call{&s, i});
    });
    uiMain();
    // The worker uses s by reference, so it must finish before s goes out of scope.
    worker.join();
    ASSERT_EQ(s.seen.size(), size_t(kCalls));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(s.seen[size_t(i)], i);
    EXPECT_TRUE(s.allOnUi);
}

TEST_F(UiTest, TimersRepeatWhileTheyAnswerNonzero) {
    struct T {
        int calls = 0;
        int stopAfter;
        gint64 start = g_get_monotonic_time();
        gint64 first = 0;
    };
    T a{.stopAfter = 3}, b{.stopAfter = 1};
    auto f = [](void* p) -> int {
        auto* t = static_cast<T*>(p);
        // The old count is compared, so only the first call stores the time since construction, in
        // microseconds.
        if (t->calls++ == 0) t->first = g_get_monotonic_time() - t->start;
        // With stopAfter 1 the first call already gives 1 < 1, which answers 0 and stops the
        // timer.
        return t->calls < t->stopAfter;
    };
    uiTimer(20, f, &a);
    uiTimer(20, f, &b);
    EXPECT_TRUE(pumpUntil([&] { return a.calls == 3 && b.calls == 1; }));
    pumpFor(0.15);          // and then no more
    EXPECT_EQ(a.calls, 3);  // 1, 1, then 0: stopped
    EXPECT_EQ(b.calls, 1);
    // The interval of 20 ms is 20000 microseconds; the bound leaves 1 ms for rounding.
    EXPECT_GE(a.first, 19000);                   // the first call comes after one interval
    uiTimer(5, f, new T{.stopAfter = 1000000});  // still running at uiUninit, which stops it
}

// Finds the menu item labelled `label` in a window's menu bar.
GtkWidget* menuCopy(GtkWidget* window, const char* label) {
    // The window must have been created with a menu bar, and every top-level item must have a
    // submenu. The answer is null when no item has the label. The lists are freed here, but the
    // widgets in them still belong to their menus.
    auto* bar = GTK_WIDGET(g_object_get_data(G_OBJECT(window), "ui-menubar"));
    GtkWidget* found = nullptr;
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
    for (GList* t = tops; t && !found; t = t->next) {
        GList* items = gtk_container_get_children(
            GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data))));
        for (GList* i = items; i; i = i->next)
            if (!GTK_IS_SEPARATOR_MENU_ITEM(i->data) &&
                g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)), label) == 0)
                found = GTK_WIDGET(i->data);
        g_list_free(items);
    }
    g_list_free(tops);
    return found;
}

// State of the timer that ends a loop the Quit item left running. Clearing armed turns a timer
// that is still pending into a no-op, so it cannot end a later loop.
struct Fallback {
    bool fired = false;
    bool armed = true;
};

TEST_F(UiTest, TheQuitItemAsksTheShouldQuitHook) {
    uiMenu* file = uiNewMenu("File");
    uiMenuAppendQuitItem(file);
    uiWindow* w = window("Quit item", 1);
    GtkWidget* quit = menuCopy(widget(w), "Quit");
    ASSERT_NE(quit, nullptr);

    struct Case {
        const char* what;
        bool setHook;
        int answer;
        bool quits;
    };
    // The row without a hook has to come first, since nothing takes a hook away once a later row
    // has set it.
    static const Case cases[] = {{"no hook: stays", false, 0, false},
                                 {"hook answers 0", true, 0, false},
                                 {"hook answers 1", true, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first element is the hook's answer and the second counts its calls.
        int state[2] = {c.answer, 0};
        if (c.setHook)
            uiOnShouldQuit(
                [](void* p) {
                    auto* v = static_cast<int*>(p);
                    ++v[1];
                    return v[0];
                },
                state);
        // Ends the loop if the item did not: soon when the loop should stay, late when it should
        // end (so that a slow machine does not mistake the fallback for the item's quit).
        static Fallback fallbacks[3];
        // The position in the table picks the fallback. The array is static because the timer of
        // the quitting case, at 5 seconds, normally outlasts its loop and the iteration.
        Fallback& fb = fallbacks[&c - cases];
        // The item is activated before the loop starts, so a granted quit has to stay pending
        // until uiMain runs.
        gtk_menu_item_activate(GTK_MENU_ITEM(quit));
        uiTimer(
            c.quits ? 5000 : 300,
            [](void* p) {
                auto* f = static_cast<Fallback*>(p);
                if (f->armed) {
                    f->fired = true;
                    uiQuit();
                }
                return 0;
            },
            &fb);
        uiMain();
        fb.armed = false;
        // For the last row the item ends the loop, so the fallback must not have fired; for the
        // other two only the fallback can end it.
        EXPECT_EQ(fb.fired, !c.quits);
        EXPECT_EQ(state[1], c.setHook ? 1 : 0);
    }
}

TEST_F(UiTest, MenuItemsAreSharedByEveryWindow) {
    // Menus have to be complete before the first window is made, as creating one later stops the
    // program.
    uiMenu* view = uiNewMenu("View");
    uiMenuItem* check = uiMenuAppendCheckItem(view, "System Extension");
    uiMenuItem* plain = uiMenuAppendItem(view, "Reload");
    uiMenuItem* gone_ = uiMenuAppendItem(view, "Gone");
    // Disabled and checked before any window exists, so the copies made later must take over the
    // current state.
    uiMenuItemDisable(plain);
    int checkCalls = 0;
    uiMenuItemOnClicked(check, countMenu, &checkCalls);
    uiMenuItemSetChecked(check, 1);  // no callback
    uiWindow* a = window("A", 1);
    uiWindow* b = window("B", 1);
    uiWindow* none = window("No bar", 0);
    EXPECT_EQ(g_object_get_data(G_OBJECT(widget(none)), "ui-menubar"), nullptr);

    GtkWidget* ca = menuCopy(widget(a), "System Extension");
    GtkWidget* cb = menuCopy(widget(b), "System Extension");
    ASSERT_TRUE(ca && cb);
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(cb)));
    EXPECT_FALSE(gtk_widget_get_sensitive(menuCopy(widget(b), "Reload")));
    EXPECT_EQ(checkCalls, 0);

    gtk_menu_item_activate(GTK_MENU_ITEM(ca));  // what a click does
    EXPECT_EQ(checkCalls, 1);
    // The item was checked, so activating one copy toggles the shared state to unchecked.
    EXPECT_EQ(uiMenuItemChecked(check), 0);
    EXPECT_FALSE(
        gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(cb)));  // the other copy follows
    // Bringing the other window's copy in line must not count as a second click.
    EXPECT_EQ(checkCalls, 1);

    uiMenuItemEnable(plain);
    EXPECT_TRUE(gtk_widget_get_sensitive(menuCopy(widget(a), "Reload")));

    // Deleting works after the windows were made and must remove the copy from each bar, leaving
    // the neighbouring items alone.
    uiMenuDeleteItem(view, gone_);
    EXPECT_EQ(menuCopy(widget(a), "Gone"), nullptr);
    EXPECT_EQ(menuCopy(widget(b), "Gone"), nullptr);
    EXPECT_NE(menuCopy(widget(b), "Reload"), nullptr);
}

// Programming errors stop the program with SIGTRAP after a report, as libui does.
TEST_F(UiTest, ProgrammingErrorsStopTheProgram) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*misuse)();
    };
    const Case cases[] = {
        {"menu after the first window",
         [] {
             uiNewWindow("w", 10, 10, 0);
             uiNewMenu("Late");
         }},
        {"second Quit item",
         [] {
             uiMenu* m = uiNewMenu("File");
             uiMenuAppendQuitItem(m);
             uiMenuAppendQuitItem(m);
         }},
        {"click handler on the Quit item",
         [] { uiMenuItemOnClicked(uiMenuAppendQuitItem(uiNewMenu("File")), countMenu, nullptr); }},
        {"destroying a control that has a parent",
         [] {
             uiBox* b = uiNewVerticalBox();
             uiLabel* l = uiNewLabel("x");
             uiBoxAppend(b, uiControl(l), 0);
             uiControlDestroy(uiControl(l));
         }},
        {"a control still alive at uiUninit",
         [] {
             // The label has no parent and is not destroyed, so it is still alive when uiUninit
             // checks.
             uiNewLabel("leak");
             uiUninit();
         }},
    };
    // Each misuse runs only in a child process of its own, so a window or menu made by one row
    // cannot affect the next, and the fixture's TearDown here has nothing extra to destroy. The
    // child must die by the signal and also have written "libui" to standard error.
    for (const Case& c : cases)
        EXPECT_EXIT(c.misuse(), ::testing::KilledBySignal(SIGTRAP), "libui") << c.what;
}

}  // namespace
