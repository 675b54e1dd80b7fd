// Controls that show or take text: Label, the single-line entries and MultilineEntry.
#pragma once

#include <ui.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/containers.h"
#include "toolkit/handler.h"

namespace toolkit {

// Keeps the text it last gave the toolkit: reading never asks the toolkit, and setting the text
// it already shows makes no toolkit call.
class Label : public Control {
  public:
    explicit Label(std::optional<std::string_view> text = std::nullopt, States states = {});

    uiLabel* label() const;
    const std::string& text() const { return string_; }
    void text(std::string_view text);

  private:
    std::string string_;
};

struct EntryOptions {
    std::optional<std::string> text;
    std::optional<bool> readonly = false;  // absent leaves the toolkit's default
    std::function<void()> on_changed;
    std::optional<bool> enabled;
    std::optional<bool> visible;
};

// A single-line entry; Entry and SearchEntry differ only in the toolkit object they make.
class EntryControl : public Control {
  public:
    enum class Kind { plain, search };
    EntryControl(Kind kind, EntryOptions options);

    uiEntry* entry() const;
    std::string text() const;
    void text(std::string_view text);  // never runs the change handler
    bool readonly() const;
    void readonly(bool on);

    virtual void on_changed() {}
    void set_on_changed(std::function<void()> f);
    void changed();

  private:
    void register_changed();
    detail::Handler<void> on_changed_;
    detail::Callbacks callbacks_;
};

class Entry : public EntryControl {
  public:
    explicit Entry(EntryOptions options = {}) : EntryControl(Kind::plain, std::move(options)) {}
};

class SearchEntry : public EntryControl {
  public:
    explicit SearchEntry(EntryOptions options = {})
        : EntryControl(Kind::search, std::move(options)) {}
};

struct MultilineEntryOptions {
    std::optional<bool> readonly;
    std::optional<std::string> text;
    bool wrap = false;
    std::optional<bool> enabled;
    std::optional<bool> visible;
};

// Registers no change handler.
class MultilineEntry : public Control {
  public:
    explicit MultilineEntry(MultilineEntryOptions options = {});

    uiMultilineEntry* entry() const;
    std::string text() const;
    void text(std::string_view text);
    void append(std::string_view text);
    bool readonly() const;
    void readonly(bool on);
};

}  // namespace toolkit
