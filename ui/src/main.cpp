// Start-up, the event loop, timers, the thread-safe queue and quitting.
#include <cstdarg>
#include <cstdio>
#include <set>

#include "internal.h"

namespace ui {

namespace {

struct Timer {
    int (*f)(void*);
    void* data;
    guint source;
};

// Live timers, so that uiUninit can stop what is still scheduled. UI thread only.
std::set<Timer*>& timers() {
    static std::set<Timer*> t;
    return t;
}

bool stepsMode = false;
bool stepsQuit = false;  // uiQuit took effect while the program drives the loop itself

int (*shouldQuitF)(void*) = nullptr;
void* shouldQuitData = nullptr;

gboolean runTimer(gpointer p) {
    auto* t = static_cast<Timer*>(p);
    if (t->f(t->data) != 0) return G_SOURCE_CONTINUE;
    timers().erase(t);
    delete t;
    return G_SOURCE_REMOVE;
}

struct Queued {
    void (*f)(void*);
    void* data;
};

gboolean runQueued(gpointer p) {
    auto* q = static_cast<Queued*>(p);
    q->f(q->data);
    delete q;
    return G_SOURCE_REMOVE;
}

gboolean quitNow(gpointer) {
    if (stepsMode)
        stepsQuit = true;
    else if (gtk_main_level() > 0)
        gtk_main_quit();
    else
        stepsQuit = true;  // uiMain not entered yet: it returns at once when it is
    return G_SOURCE_REMOVE;
}

}  // namespace

void userBug(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    gchar* msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    g_critical("[libui] programming error: %s", msg);
    g_free(msg);
    G_BREAKPOINT();
    abort();  // not reached: SIGTRAP ends the program unless a debugger catches it
}

char* dupText(const char* s) {
    return g_strdup(s ? s : "");
}

int askShouldQuit() {
    return shouldQuitF ? shouldQuitF(shouldQuitData) : 0;
}

}  // namespace ui

using namespace ui;

UI_EXPORT const char* uiInit(uiInitOptions* options) {
    (void)options;  // reserved
    GError* err = nullptr;
    // Everything is drawn with cairo in memory; without this, GDK sets up GLX to choose its visual
    // and loads the system's GL driver (Mesa's software one brings LLVM: 47 MB resident).
    g_setenv("GDK_GL", "disable", FALSE);
    if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &err)) {
        char* msg;
        if (err) {
            msg = g_strdup(err->message);
            g_error_free(err);
        } else {
            const char* d = g_getenv("DISPLAY");
            msg = g_strdup_printf("cannot open display: %s", d ? d : "");
        }
        return msg;
    }
    stepsMode = false;
    stepsQuit = false;
    return nullptr;
}

UI_EXPORT void uiFreeInitError(const char* err) {
    g_free(const_cast<char*>(err));
}

UI_EXPORT void uiUninit(void) {
    for (Timer* t : timers()) {
        g_source_remove(t->source);
        delete t;
    }
    timers().clear();
    uninitMenus();
    shouldQuitF = nullptr;
    shouldQuitData = nullptr;
    if (size_t n = liveControls())
        userBug("%zu control(s) still alive at uiUninit; destroy every window first", n);
}

UI_EXPORT void uiMain(void) {
    if (stepsQuit) {  // uiQuit already took effect
        stepsQuit = false;
        return;
    }
    gtk_main();
}

UI_EXPORT void uiMainSteps(void) {
    stepsMode = true;
}

UI_EXPORT int uiMainStep(int wait) {
    if (!stepsMode) userBug("uiMainStep called without uiMainSteps");
    if (stepsQuit) return 0;
    gtk_main_iteration_do(wait != 0);
    return stepsQuit ? 0 : 1;
}

UI_EXPORT void uiQuit(void) {
    g_idle_add(quitNow, nullptr);
}

UI_EXPORT void uiQueueMain(void (*f)(void* data), void* data) {
    // g_idle_add is safe from any thread and wakes the main context.
    g_idle_add(runQueued, new Queued{f, data});
}

UI_EXPORT void uiTimer(int milliseconds, int (*f)(void* data), void* data) {
    auto* t = new Timer{f, data, 0};
    t->source = g_timeout_add(milliseconds < 0 ? 0 : guint(milliseconds), runTimer, t);
    timers().insert(t);
}

UI_EXPORT void uiOnShouldQuit(int (*f)(void* data), void* data) {
    shouldQuitF = f;
    shouldQuitData = data;
}

UI_EXPORT void uiFreeText(char* text) {
    g_free(text);
}
