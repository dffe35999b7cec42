// The application's menu bar: a toolkit-free model of items with ids, check
// items, submenus, separators and standard items by role, which a backend
// renders. Every operation on the running application's menus happens on the
// main thread; off it, each answers an error (or nothing).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/base/result.hpp"

namespace framework {

// Standard items: the toolkit gives them their titles, keyboard shortcuts
// and actions, and they send no menu event to the program. A backend leaves
// out the roles that mean nothing on its platform.
enum class MenuRole {
    about,
    services,
    hide,
    hide_others,
    show_all,
    quit,
    undo,
    redo,
    cut,
    copy,
    paste,
    select_all,
    minimize,
    maximize,
    fullscreen,
    close_window,
};

struct MenuEntry {
    enum class Kind { item, check, separator, standard, submenu };
    Kind kind = Kind::item;
    std::string id;    // items, check items and submenus
    std::string text;  // the title of an item, check item or submenu
    bool enabled = true;
    bool checked = false;             // check items
    MenuRole role = MenuRole::about;  // standard items
    std::vector<MenuEntry> entries;   // submenus
};

struct MenuBar {
    std::string id;
    std::vector<MenuEntry> submenus;
};

struct MenuEvent {
    std::string id;  // the chosen item's id
};

using MenuEventHandler = std::function<void(const AppHandle&, const MenuEvent&)>;

// ---- entries that need no toolkit -------------------------------------------

// Items of the program's own carry no keyboard shortcut.

// A plain item for a submenu's list, enabled.
MenuEntry menu_item(std::string id, std::string text);
MenuEntry menu_separator();
MenuEntry standard_menu_item(MenuRole role);

// The first entry with this id in `entries` or in any submenu below them,
// depth first; nothing when there is none.
const MenuEntry* find_menu_entry(const std::vector<MenuEntry>& entries, std::string_view id);
MenuEntry* find_menu_entry(std::vector<MenuEntry>& entries, std::string_view id);

// ---- building, on the main thread -------------------------------------------

struct CheckItemOptions {
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
};

// A check item, or the error of the toolkit that refused it.
Result<MenuEntry> check_menu_item(const AppHandle& app, CheckItemOptions options);
// A submenu holding `entries` in order, or the first error among them.
Result<MenuEntry> submenu(const AppHandle& app, std::string title, std::vector<MenuEntry> entries,
                          bool enabled = true);

// ---- the installed menu bar -------------------------------------------------

// An item of the application's menu bar, reached by its id.
class MenuItemRef {
public:
    MenuItemRef(AppHandle app, std::string id, MenuEntry::Kind kind)
        : app_(std::move(app)), id_(std::move(id)), kind_(kind) {}

    const std::string& id() const { return id_; }
    MenuEntry::Kind kind() const { return kind_; }
    // Check items only. The new state shows at once and is not a click: no
    // menu event follows.
    Result<void> set_checked(bool checked) const;
    Result<bool> is_checked() const;

private:
    AppHandle app_;
    std::string id_;
    MenuEntry::Kind kind_;
};

// The application's menu bar.
class MenuBarRef {
public:
    explicit MenuBarRef(AppHandle app) : app_(std::move(app)) {}
    // The item (or submenu) with this id, searching every submenu; nothing
    // when there is none.
    std::optional<MenuItemRef> find(std::string_view id) const;

private:
    AppHandle app_;
};

// Builds a menu bar of `submenus` (submenu entries only) and installs it as
// the application's, in place of any installed before.
Result<void> set_menu_bar(const AppHandle& app, std::vector<MenuEntry> submenus);
// The application's menu bar, or nothing when none is installed (or when
// asked off the main thread).
std::optional<MenuBarRef> menu_bar(const AppHandle& app);
// Registers the handler of every menu event of the application's items,
// in place of any registered before.
Result<void> on_menu_event(const AppHandle& app, MenuEventHandler handler);

// For backends: the user chose the item `id` of the application's menu bar.
// A check item's state has already flipped in the toolkit; the model flips
// it too, then the event goes to the handler. Main thread only.
void menu_item_chosen(const AppHandle& app, std::string_view id);

}  // namespace framework
