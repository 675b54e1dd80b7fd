// Menu.delete_ with a libui that has no uiMenuDeleteItem (any stock libui).
#include <gtest/gtest.h>

#include "fake_toolkit.h"

using namespace toolkit;

TEST(StockMenu, DeletedItemStaysDisabledAndRunsNothing) {
    FakeUi& ui = fake("fake_no_menu_delete");
    ASSERT_EQ(api().uiMenuDeleteItem, nullptr);
    Menu file("File");
    int runs = 0;
    Item* open = file.append({.name = "Open", .on_clicked = [&] { ++runs; }});
    uiMenuItem* toolkit_item = open->item();
    file.delete_("Open");
    EXPECT_FALSE(file.items().count("Open"));
    EXPECT_FALSE(FakeUi::obj(toolkit_item)->enabled);
    ui.choose(toolkit_item);
    EXPECT_EQ(runs, 0);
    // The key is free again.
    EXPECT_NE(file.append({.name = "Open"}), nullptr);
}
