// A recording stand-in for libui, loaded through the binding's own loader, so that the binding's
// calls into the toolkit can be checked without a display. Built in variants: complete, without
// uiMenuDeleteItem (as a stock libui), and without uiLabelText (an unusable library).
#pragma once

#include <ui.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct FakeObject {
    uiControl base{};  // first, as in every libui control
    std::string kind;
    std::string text;
    int enabled = 1, visible = 0, readonly = 0, padded = 0, margined = 0, borderless = 0,
        checked = 0;
    int width = 0, height = 0;
    bool destroyed = false;
    FakeObject* parent = nullptr;
    std::vector<FakeObject*> children;
    void* handler = nullptr;  // click or change handler (shape depends on kind)
    void* handler_data = nullptr;
    int (*closing)(uiWindow*, void*) = nullptr;
    void* closing_data = nullptr;
    void (*resize)(uiWindow*, void*) = nullptr;
    void* resize_data = nullptr;
};

struct FakeTimer {
    int ms;
    int (*f)(void*);
    void* data;
    bool stopped = false;
};

struct FakeUi {
    std::vector<std::string> calls;  // "uiName args..." in call order
    std::vector<FakeTimer> timers;
    int (*should_quit)(void*) = nullptr;
    void* should_quit_data = nullptr;
    std::vector<std::unique_ptr<FakeObject>> objects;
    std::vector<std::pair<void (*)(void*), void*>> queued;

    size_t count(std::string_view call) const {
        size_t n = 0;
        for (const auto& c : calls) n += (c == call || c.rfind(std::string(call) + " ", 0) == 0);
        return n;
    }
    // Simulated user actions: what the toolkit does when the user clicks, types, closes.
    static FakeObject* obj(const void* p) {
        return reinterpret_cast<FakeObject*>(const_cast<void*>(p));
    }
    void click(const void* control) {
        auto* o = obj(control);
        reinterpret_cast<void (*)(uiButton*, void*)>(o->handler)(reinterpret_cast<uiButton*>(o),
                                                                 o->handler_data);
    }
    void type(const void* control, std::string_view text) {
        auto* o = obj(control);
        o->text += text;
        reinterpret_cast<void (*)(uiEntry*, void*)>(o->handler)(reinterpret_cast<uiEntry*>(o),
                                                                o->handler_data);
    }
    // The close box: a non-zero answer makes the toolkit destroy the window.
    int close(const void* window) {
        auto* o = obj(window);
        int answer = o->closing(reinterpret_cast<uiWindow*>(o), o->closing_data);
        if (answer) {
            calls.push_back("toolkit destroys window");
            mark_destroyed(o);
        }
        return answer;
    }
    // Answers the timer function's answer; 0 stops the timer for good.
    int fire_timer(size_t index) {
        FakeTimer& t = timers.at(index);
        if (t.stopped) return 0;
        int answer = t.f(t.data);
        if (!answer) t.stopped = true;
        return answer;
    }
    // A menu choice: a check item flips first; the Quit item asks the should-quit hook.
    void choose(const void* item) {
        auto* o = obj(item);
        if (o->kind == "check") o->checked = !o->checked;
        if (o->kind == "quit") {
            if (should_quit && should_quit(should_quit_data)) calls.push_back("uiQuit");
            return;
        }
        if (o->handler) {
            reinterpret_cast<void (*)(uiMenuItem*, uiWindow*, void*)>(o->handler)(
                reinterpret_cast<uiMenuItem*>(o), nullptr, o->handler_data);
        }
    }
    static void mark_destroyed(FakeObject* o) {
        o->destroyed = true;
        for (auto* child : o->children) mark_destroyed(child);
    }
};

extern "C" FakeUi* fake_ui();
