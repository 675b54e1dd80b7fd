/*
 * Builds menus out of toolkit items and routes their clicks to C++ handlers. Menu::append()
 * validates the options, makes the toolkit item, wraps it in an Item that the menu owns under its
 * key, then registers the click callback and sets the initial state. A click comes back through
 * the trampoline to Item::clicked(), which goes through on_clicked_ and passes the virtual
 * on_clicked() along. Menu::delete_() swaps the handler out before the item leaves the toolkit and
 * the map.
 */
#include "toolkit/menu.h"

#include <stdexcept>
#include <utility>

#include "toolkit/library.h"
#include "toolkit/values.h"

namespace toolkit {

using detail::to_toolkit;

void nop() {}

Item::Item(uiMenuItem* item, std::optional<std::string> type)
    : item_(item), type_(std::move(type)) {}

void Item::set_on_clicked(std::function<void()> f) {
    if (on_clicked_.replace(std::move(f))) register_clicked();
}

void Item::clicked() {
    on_clicked_.run([this] { on_clicked(); });
}

void Item::register_clicked() {
    // For a Quit item the record is made all the same, but the toolkit is not given it.
    auto* callback = callbacks_.add([this] { clicked(); }, "on_clicked of a menu item");
    // The toolkit takes no click handler on its Quit item.
    if (type_ != "Quit") api().uiMenuItemOnClicked(item_, detail::trampoline, callback);
}

void Item::enable(bool on) {
    if (on) {
        api().uiMenuItemEnable(item_);
    } else {
        api().uiMenuItemDisable(item_);
    }
}

bool Item::checked() const {
    if (type_ != "Check") throw std::logic_error("checked() of a menu item that is no check item");
    return api().uiMenuItemChecked(item_) != 0;
}

void Item::checked(bool on) {
    if (type_ != "Check") throw std::logic_error("checked() of a menu item that is no check item");
    api().uiMenuItemSetChecked(item_, on ? 1 : 0);
}

Menu::Menu(std::string_view name) : name_(name) {
    menu_ = api().uiNewMenu(to_toolkit(name).get());
}

Item* Menu::append(ItemOptions options) {
    const auto& type = options.type;
    if (type && *type != "Check" && *type != "About" && *type != "Quit" && *type != "Separator") {
        throw std::invalid_argument("Unknown menu item type \"" + *type +
                                    "\" (Check, About, Quit or Separator, or none)");
    }
    const Api& a = api();
    if (type == "Separator") {
        a.uiMenuAppendSeparator(menu_);
        return nullptr;
    }
    // A nameless About item gets the key "About"; named "Info" it gets the key "Info", though the
    // toolkit call for it takes no name. A plain item named "Quit" would clash with a nameless
    // Quit item.
    std::optional<std::string> key = options.name ? options.name : type;
    if (!key) throw std::invalid_argument("A plain menu item needs a name");
    if (type == "Check" && !options.name) throw std::invalid_argument("A check item needs a name");
    // Checked before the toolkit sees the item, so that a refused item leaves no trace.
    if (items_.count(*key)) {
        throw std::invalid_argument("The menu \"" + name_ + "\" already has an item \"" + *key +
                                    "\"");
    }
    uiMenuItem* made;
    if (type == "About") {
        made = a.uiMenuAppendAboutItem(menu_);
    } else if (type == "Quit") {
        made = a.uiMenuAppendQuitItem(menu_);
    } else if (type == "Check") {
        made = a.uiMenuAppendCheckItem(menu_, to_toolkit(*options.name).get());
    } else {
        made = a.uiMenuAppendItem(menu_, to_toolkit(*options.name).get());
    }
    // The constructor is private and open to Menu as a friend, so std::make_unique could not call
    // it.
    std::unique_ptr<Item> item(new Item(made, type));
    if (options.on_clicked) {
        item->set_on_clicked(std::move(options.on_clicked));
    } else {
        item->register_clicked();
    }
    item->enable(options.enabled);
    if (type == "Check") item->checked(options.checked);
    Item* result = item.get();
    items_.emplace(*key, std::move(item));
    return result;
}

void Menu::delete_(const std::string& key) {
    auto at = items_.find(key);
    if (at == items_.end())
        throw std::out_of_range("The menu \"" + name_ + "\" has no item \"" + key + "\"");
    Item& item = *at->second;
    // Replaces the handler before the toolkit call, so the old one is out of use by the time the
    // item is removed or greyed out.
    item.set_on_clicked(nop);
    const Api& a = api();
    if (a.uiMenuDeleteItem) {
        a.uiMenuDeleteItem(menu_, item.item_);
    } else {
        // This libui cannot remove an item: it stays, greyed out and running nothing.
        a.uiMenuItemDisable(item.item_);
    }
    // Destroys the Item, so pointers and references obtained from append() or item() end here.
    items_.erase(at);
}

Item& Menu::item(const std::string& key) const {
    auto at = items_.find(key);
    if (at == items_.end())
        throw std::out_of_range("The menu \"" + name_ + "\" has no item \"" + key + "\"");
    return *at->second;
}

}  // namespace toolkit
