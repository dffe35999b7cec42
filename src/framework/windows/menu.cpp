// The menu model and the operations on the application's menu bar. The
// model lives here, beside the backend that renders it; all of it is touched
// on the main thread only, so it needs no lock.
#include "framework/windows/menu.hpp"

#include <atomic>

#include "framework/internal/backend.hpp"
#include "framework/base/tasks.hpp"

namespace framework {

namespace {

// One shared error, returned by every operation here that is called off the main thread.
const Error off_main_thread{"menus can only be used on the main thread"};

// Submenus get ids of their own, which the program never names.
std::string submenu_id() {
    // The counter is pre-incremented and never reset, so the first id is "__submenu_1". Ids stay
    // distinct across every menu bar built in the process.
    static std::atomic<unsigned> next{0};
    return "__submenu_" + std::to_string(++next);
}

// A template so that one body serves both the const and non-const overloads, returning a pointer
// of the matching constness.
template <class Entries>
auto find_in(Entries& entries, std::string_view id) -> decltype(&entries.front()) {
    for (auto& entry : entries) {
        // An empty id never matches, so separators and standard items, which get no id, are never
        // found. An entry is tested before its own submenu's entries, and an earlier branch wins
        // over a later sibling.
        if (!entry.id.empty() && entry.id == id) return &entry;
        if (entry.kind == MenuEntry::Kind::submenu)
            if (auto* found = find_in(entry.entries, id)) return found;
    }
    return nullptr;
}

}  // namespace

MenuEntry menu_item(std::string id, std::string text) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::item;
    entry.id = std::move(id);
    entry.text = std::move(text);
    return entry;
}

MenuEntry menu_separator() {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::separator;
    return entry;
}

MenuEntry standard_menu_item(MenuRole role) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::standard;
    entry.role = role;
    return entry;
}

const MenuEntry* find_menu_entry(const std::vector<MenuEntry>& entries, std::string_view id) {
    return find_in(entries, id);
}
MenuEntry* find_menu_entry(std::vector<MenuEntry>& entries, std::string_view id) { return find_in(entries, id); }

Result<MenuEntry> check_menu_item(const AppHandle& app, CheckItemOptions options) {
    if (!on_main_thread()) return off_main_thread;
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::check;
    entry.id = std::move(options.id);
    entry.text = std::move(options.text);
    entry.enabled = options.enabled;
    entry.checked = options.checked;
    // The backend sees the finished entry. If it refuses, its error is returned and the entry is
    // dropped.
    if (auto approved = backend_of(app).approve_menu_entry(entry); !approved) return approved.error();
    return entry;
}

Result<MenuEntry> submenu(const AppHandle& app, std::string title, std::vector<MenuEntry> entries, bool enabled) {
    if (!on_main_thread()) return off_main_thread;
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::submenu;
    // The title plays no part in the id, so submenus with the same title still get distinct ids.
    entry.id = submenu_id();
    entry.text = std::move(title);
    entry.enabled = enabled;
    entry.entries = std::move(entries);
    if (auto approved = backend_of(app).approve_menu_entry(entry); !approved) return approved.error();
    return entry;
}

Result<void> set_menu_bar(const AppHandle& app, std::vector<MenuEntry> submenus) {
    if (!on_main_thread()) return off_main_thread;
    // A single non-submenu entry rejects the whole list before the backend is touched.
    for (const auto& entry : submenus)
        if (entry.kind != MenuEntry::Kind::submenu) return Error{"a menu bar holds submenus only"};
    MenuBar bar{"__menu_bar", std::move(submenus)};
    Backend& backend = backend_of(app);
    // The model is replaced only after the backend shows the new bar. A failure leaves the
    // previous bar installed in both.
    if (auto shown = backend.show_menu_bar(bar); !shown) return shown;
    backend.menu_bar = std::move(bar);
    return {};
}

std::optional<MenuBarRef> menu_bar(const AppHandle& app) {
    // Off the main thread and no installed bar both give nothing; the caller cannot tell them
    // apart.
    if (!on_main_thread() || !backend_of(app).menu_bar) return std::nullopt;
    return MenuBarRef(app);
}

Result<void> on_menu_event(const AppHandle& app, MenuEventHandler handler) {
    if (!on_main_thread()) return off_main_thread;
    backend_of(app).menu_handler = std::move(handler);
    return {};
}

std::optional<MenuItemRef> MenuBarRef::find(std::string_view id) const {
    if (!on_main_thread()) return std::nullopt;
    auto& bar = backend_of(app_).menu_bar;
    if (!bar) return std::nullopt;
    const MenuEntry* entry = find_menu_entry(bar->submenus, id);
    if (!entry) return std::nullopt;
    // The ref holds the id and kind rather than a pointer, so each later call looks the id up
    // again in whatever bar is installed then.
    return MenuItemRef(app_, entry->id, entry->kind);
}

namespace {

// The installed check item with this id, or the reason there is none.
Result<MenuEntry*> installed_check_item(const AppHandle& app, const std::string& id) {
    if (!on_main_thread()) return off_main_thread;
    auto& bar = backend_of(app).menu_bar;
    MenuEntry* entry = bar ? find_menu_entry(bar->submenus, id) : nullptr;
    if (!entry) return Error{"the menu bar has no item `" + id + "`"};
    if (entry->kind != MenuEntry::Kind::check) return Error{"the menu item `" + id + "` is not a check item"};
    return entry;
}

}  // namespace

Result<void> MenuItemRef::set_checked(bool checked) const {
    auto entry = installed_check_item(app_, id_);
    if (!entry) return entry.error();
    // Toolkit first, model second: if the backend fails, the model keeps its old state.
    if (auto shown = backend_of(app_).show_menu_checked(id_, checked); !shown) return shown;
    (*entry)->checked = checked;
    return {};
}

Result<bool> MenuItemRef::is_checked() const {
    auto entry = installed_check_item(app_, id_);
    if (!entry) return entry.error();
    // Answers from the model, which menu_item_chosen keeps in step with the toolkit's own flips.
    return (*entry)->checked;
}

// Unlike the other operations, this one makes no main-thread check of its own.
void menu_item_chosen(const AppHandle& app, std::string_view id) {
    Backend& backend = backend_of(app);
    if (!backend.menu_bar) return;
    MenuEntry* entry = find_menu_entry(backend.menu_bar->submenus, id);
    // Unknown ids, separators, standard items and submenus are ignored; only items and check items
    // raise events.
    if (!entry || (entry->kind != MenuEntry::Kind::item && entry->kind != MenuEntry::Kind::check)) return;
    // Mirrors the flip the toolkit has already made, so is_checked agrees with what the user sees.
    if (entry->kind == MenuEntry::Kind::check) entry->checked = !entry->checked;
    MenuEvent event{entry->id};
    // A copy: the handler may register another one while it runs.
    if (auto handler = backend.menu_handler) handler(app, event);
}

}  // namespace framework
