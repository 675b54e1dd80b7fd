// The object binding over the libui C API. libui is loaded at run time (see load()); each class
// owns one toolkit object and exposes its properties as one overloaded method: `text()` reads,
// `text(v)` sets. UI thread only, except queue_main().
//
// Handlers (on_should_quit, on_clicked, on_changed, on_closing, on_resize) follow one mechanism
// (handler.h): the class's own handler is a virtual method that a subclass redefines; an owner
// replaces it on one object with set_on_<name>(f). The toolkit always runs the current one: the
// replacement when the object holds one, else the virtual method. clicked(), changed(), closing(),
// resized() and should_quit() run exactly what the toolkit would run.
//
// Ownership: dropping a binding object never frees its toolkit object (controls end through
// destroy() or with their window). Whoever registers a handler keeps the object alive while the
// toolkit may call it; should an object be dropped earlier, its registrations are kept, inert, so a
// late call from the toolkit runs nothing instead of freed memory.
//
// Callers include this header only; the binding is split by control family behind it.
#pragma once

#include "toolkit/handler.h"        // the handler mechanism
#include "toolkit/library.h"        // loading, the entry points, the toolkit as a whole (UI)
#include "toolkit/values.h"         // texts and numbers to and from the toolkit
#include "toolkit/containers.h"     // Control, Box, Group, Window
#include "toolkit/text_controls.h"  // Label, Entry, SearchEntry, MultilineEntry
#include "toolkit/button.h"         // Button
#include "toolkit/menu.h"           // Menu, Item (check items included)
#include "toolkit/timer.h"          // Timer
