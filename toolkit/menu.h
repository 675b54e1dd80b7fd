// Menus and their items, check items included.
#pragma once

#include <ui.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/handler.h"

namespace toolkit {

// Does nothing; the handler that replaces a deleted menu item's.
void nop();

class Menu;

class Item {
  public:
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    virtual ~Item() = default;

    uiMenuItem* item() const { return item_; }
    // Absent, "Check", "About" or "Quit".
    const std::optional<std::string>& type() const { return type_; }

    virtual void on_clicked() {}
    // An empty f changes nothing; else f becomes the handler. The toolkit takes no click handler
    // on its Quit item: quitting through it goes to UI's should-quit hook.
    void set_on_clicked(std::function<void()> f);
    void clicked();

    void enable(bool on);
    // Only for "Check" items, else std::logic_error.
    bool checked() const;
    void checked(bool on);

    size_t registrations() const { return callbacks_.size(); }

  private:
    friend class Menu;
    Item(uiMenuItem* item, std::optional<std::string> type);
    void register_clicked();
    uiMenuItem* item_;
    std::optional<std::string> type_;
    detail::Handler<void> on_clicked_;
    detail::Callbacks callbacks_;
};

struct ItemOptions {
    std::optional<std::string> name;
    std::optional<std::string> type;  // absent, "Check", "About", "Quit" or "Separator"
    std::function<void()> on_clicked;
    bool enabled = true;
    bool checked = true;  // "Check" items only: a new check item starts ticked
};

// Menus are made after UI and before the first window.
class Menu {
  public:
    explicit Menu(std::string_view name);
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    const std::string& name() const { return name_; }
    uiMenu* menu() const { return menu_; }

    // Adds an item under the key `name`, or its type when it has no name. Answers the item, or
    // null for a separator (which gets no key). std::invalid_argument for an unknown type or a
    // name already in use.
    Item* append(ItemOptions options = {});
    // The item leaves the menu and `items`; its handler becomes nop first. Without the toolkit's
    // delete call the item stays in the menu, disabled and inert. std::out_of_range for an
    // unknown key.
    void delete_(const std::string& key);

    const std::map<std::string, std::unique_ptr<Item>>& items() const { return items_; }
    // std::out_of_range for an unknown key.
    Item& item(const std::string& key) const;

  private:
    std::string name_;
    uiMenu* menu_;
    std::map<std::string, std::unique_ptr<Item>> items_;
};

}  // namespace toolkit
