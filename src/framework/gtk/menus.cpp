// The application's menu bar, rendered at the top of window "main" (GTK 3 has
// no application-wide menu bar on most Linux desktops). Standard items take
// GTK's own titles, mnemonics and keyboard shortcuts and act by themselves;
// the program's items forward their activation to the framework's model.
#include <cstring>

#include "framework/gtk/backend.hpp"

namespace framework {

namespace {

// Label of the only window that carries the menu bar.
constexpr const char* kMenuWindow = "main";

// What GTK calls a standard item, and its shortcut: a stock item where GTK
// has one, else the title of GTK's own window menu.
struct StandardLook {
    std::string title;  // with its mnemonic
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
};

// Reads title and shortcut from GTK's deprecated stock table, with the deprecation warnings
// silenced; an unknown id gives an empty title and no shortcut.
StandardLook stock_look(const char* stock_id) {
    StandardLook look;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStockItem item;
    if (gtk_stock_lookup(stock_id, &item)) {
        // The stock label is translated in its own translation domain when it names one.
        look.title = item.translation_domain ? g_dgettext(item.translation_domain, item.label) : item.label;
        look.key = item.keyval;
        look.modifiers = item.modifier;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    return look;
}

// Translated through GTK's own gtk30 domain, so the title matches GTK's window menu; these items
// get no shortcut.
StandardLook window_menu_look(const char* title) { return {g_dgettext("gtk30", title), 0, GdkModifierType(0)}; }

// Nothing for roles that mean nothing here (Services, Hide, Hide Others,
// Show All).
std::optional<StandardLook> standard_look(MenuRole role) {
    switch (role) {
        case MenuRole::about: return stock_look("gtk-about");
        case MenuRole::quit: return stock_look("gtk-quit");
        case MenuRole::undo: return stock_look("gtk-undo");
        case MenuRole::redo: return stock_look("gtk-redo");
        case MenuRole::cut: return stock_look("gtk-cut");
        case MenuRole::copy: return stock_look("gtk-copy");
        case MenuRole::paste: return stock_look("gtk-paste");
        case MenuRole::select_all: return stock_look("gtk-select-all");
        case MenuRole::minimize: return window_menu_look("Mi_nimize");
        case MenuRole::maximize: return window_menu_look("Ma_ximize");
        case MenuRole::fullscreen: return stock_look("gtk-fullscreen");
        case MenuRole::close_window: return stock_look("gtk-close");
        // Roles without a look here return nothing, and render_entries leaves them out.
        case MenuRole::services:
        case MenuRole::hide:
        case MenuRole::hide_others:
        case MenuRole::show_all: return std::nullopt;
    }
    return std::nullopt;
}

// What an item's activate handler needs; each one is owned by its signal connection and freed by
// free_item_ref.
struct ItemRef {
    GtkBackend* backend;
    std::string id;
    MenuRole role;
};

void free_item_ref(gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }

void on_program_item(GtkMenuItem*, gpointer data) {
    auto* ref = static_cast<ItemRef*>(data);
    // shared_from_this requires the backend to be owned by a shared_ptr; the chosen id goes to the
    // framework's model through menu_item_chosen.
    menu_item_chosen(AppHandle(ref->backend->shared_from_this()), ref->id);
}

void show_about(GtkBackend& backend, GtkWidget* parent) {
    // At most one About dialog exists: a second request brings the existing one forward.
    static GtkWidget* dialog = nullptr;
    if (dialog) {
        gtk_window_present(GTK_WINDOW(dialog));
        return;
    }
    const Context& context = backend.context();
    dialog = gtk_about_dialog_new();
    auto* about = GTK_ABOUT_DIALOG(dialog);
    // The product name from the configuration, else the package name.
    const std::string name = context.config.product_name.value_or(context.package.name);
    gtk_about_dialog_set_program_name(about, name.c_str());
    gtk_about_dialog_set_version(about, context.package.version.to_string().c_str());
    const Icon& icon = context.app_icon ? *context.app_icon : context.default_window_icon;
    // The icon is used only when its byte count fits tightly packed 8-bit RGBA: a 32×32 icon needs
    // 32*32*4 = 4096 bytes. The pixbuf reads icon.rgba in place, in rows of width*4 bytes.
    if (icon.rgba && icon.size == std::size_t(icon.width) * icon.height * 4) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                     int(icon.height), int(icon.width * 4), nullptr, nullptr);
        gtk_about_dialog_set_logo(about, pixbuf);
        gtk_window_set_icon(GTK_WINDOW(dialog), pixbuf);
        g_object_unref(pixbuf);
    }
    if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(parent));
    // Any response destroys the dialog, and destruction clears the static pointer so the next
    // request builds a new one.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { dialog = nullptr; }), nullptr);
    gtk_widget_show(dialog);
}

// Runs a WebKit editing command on the focused view; with no shell window there is nothing to act
// on.
void edit(GtkBackend& backend, const char* command) {
    if (WebKitWebView* view = backend.focused_view()) webkit_web_view_execute_editing_command(view, command);
}

void on_standard_item(GtkMenuItem*, gpointer data) {
    auto* ref = static_cast<ItemRef*>(data);
    GtkBackend& backend = *ref->backend;
    // Window items act on the focused shell window, else on window "main".
    WebKitWebView* view = backend.focused_view();
    // The view's toplevel is its shell window; target stays null when the view is not inside a
    // window.
    GtkWidget* window = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    GtkWindow* target = GTK_IS_WINDOW(window) ? GTK_WINDOW(window) : nullptr;
    switch (ref->role) {
        case MenuRole::about: show_about(backend, window); break;
        // Stops the GTK main loop.
        case MenuRole::quit: gtk_main_quit(); break;
        case MenuRole::undo: edit(backend, WEBKIT_EDITING_COMMAND_UNDO); break;
        case MenuRole::redo: edit(backend, WEBKIT_EDITING_COMMAND_REDO); break;
        case MenuRole::cut: edit(backend, WEBKIT_EDITING_COMMAND_CUT); break;
        case MenuRole::copy: edit(backend, WEBKIT_EDITING_COMMAND_COPY); break;
        case MenuRole::paste: edit(backend, WEBKIT_EDITING_COMMAND_PASTE); break;
        case MenuRole::select_all: edit(backend, WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case MenuRole::minimize:
            if (target) gtk_window_iconify(target);
            break;
        case MenuRole::maximize:
            // Toggles between maximized and normal.
            if (target) gtk_window_is_maximized(target) ? gtk_window_unmaximize(target) : gtk_window_maximize(target);
            break;
        case MenuRole::fullscreen:
            if (target) {
                GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(target));
                // A window not yet realized has no GdkWindow and counts as not fullscreen, so it
                // is made fullscreen.
                bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
                full ? gtk_window_unfullscreen(target) : gtk_window_fullscreen(target);
            }
            break;
        case MenuRole::close_window:
            if (target) gtk_window_close(target);
            break;
        default: break;
    }
}

// GTK takes titles as NUL-terminated UTF-8, so a NUL would cut a title short.
bool valid_text(const std::string& text) {
    return g_utf8_validate(text.data(), gssize(text.size()), nullptr) && text.find('\0') == std::string::npos;
}

// Builds the widgets of `entries` into `menu`. Separators that would stand
// next to each other, or at either end, once left-out roles are gone are
// dropped.
void render_entries(GtkBackend& backend, RenderedMenuBar& rendered, GtkWidget* menu,
                    const std::vector<MenuEntry>& entries) {
    // separator_due marks a separator waiting for the next shown item; any marks whether an item
    // has been shown. Example: [separator, A, separator, separator, Hide, B, separator] shows A,
    // one separator, B. The first is dropped since nothing precedes it, the two collapse, Hide is
    // skipped and the last is never followed.
    bool separator_due = false, any = false;
    for (const auto& entry : entries) {
        GtkWidget* item = nullptr;
        switch (entry.kind) {
            case MenuEntry::Kind::separator:
                separator_due = any;
                continue;
            case MenuEntry::Kind::standard: {
                auto look = standard_look(entry.role);
                // A role with no look is skipped without clearing a pending separator.
                if (!look) continue;
                item = gtk_menu_item_new_with_mnemonic(look->title.c_str());
                // Stock items with a key get a visible shortcut in the bar's accelerator group.
                if (look->key)
                    gtk_widget_add_accelerator(item, "activate", rendered.accelerators, look->key, look->modifiers,
                                               GTK_ACCEL_VISIBLE);
                g_signal_connect_data(item, "activate", G_CALLBACK(on_standard_item),
                                      new ItemRef{&backend, {}, entry.role}, free_item_ref, GConnectFlags(0));
                break;
            }
            case MenuEntry::Kind::item:
            case MenuEntry::Kind::check: {
                if (entry.kind == MenuEntry::Kind::check) {
                    item = gtk_check_menu_item_new_with_label(entry.text.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
                    // Kept by id for show_menu_checked; a later check item with the same id
                    // replaces the earlier one in the map.
                    rendered.check_items[entry.id] = GTK_CHECK_MENU_ITEM(item);
                } else {
                    item = gtk_menu_item_new_with_label(entry.text.c_str());
                }
                // Connected after the state is set: only the user's
                // activations reach the model.
                g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem* widget, gpointer data) {
                                          auto* ref = static_cast<ItemRef*>(data);
                                          // Activations caused by show_menu_checked are ignored.
                                          if (ref->backend->menus_program_sets_state()) return;
                                          on_program_item(widget, data);
                                      }),
                                      new ItemRef{&backend, entry.id, MenuRole::about}, free_item_ref,
                                      GConnectFlags(0));
                break;
            }
            case MenuEntry::Kind::submenu: {
                item = gtk_menu_item_new_with_label(entry.text.c_str());
                GtkWidget* inner = gtk_menu_new();
                // The submenu shares the bar's accelerator group so shortcuts inside it work; its
                // entries are rendered recursively.
                gtk_menu_set_accel_group(GTK_MENU(inner), rendered.accelerators);
                render_entries(backend, rendered, inner, entry.entries);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), inner);
                break;
            }
        }
        // Disabled entries stay visible but cannot be chosen, submenus included.
        gtk_widget_set_sensitive(item, entry.enabled);
        if (separator_due) gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        separator_due = false;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        any = true;
    }
}

}  // namespace

// Checks the entry's own title and the titles of its direct children other than submenus.
Result<void> GtkBackend::approve_menu_entry(const MenuEntry& entry) {
    if (!valid_text(entry.text)) return Error{"a menu title must be UTF-8 text without NUL characters"};
    for (const auto& inner : entry.entries)
        if (inner.kind != MenuEntry::Kind::submenu && !valid_text(inner.text))
            return Error{"a menu title must be UTF-8 text without NUL characters"};
    return {};
}

bool GtkBackend::menus_program_sets_state() const { return menus_.program_sets_state; }

// Holds mutex_ while scanning labels_ for the active window; the lock ends before the fallback to
// window "main".
WebKitWebView* GtkBackend::focused_view() {
    {
        std::lock_guard lock(mutex_);
        for (auto& [label, shell] : labels_)
            if (gtk_window_is_active(GTK_WINDOW(shell->window))) return shell->view;
    }
    ShellWindow* main = find_by_label(kMenuWindow);
    return main ? main->view : nullptr;
}

Result<void> GtkBackend::show_menu_bar(const MenuBar& bar) {
    // Take the bar off its window first; the new one is rendered from the
    // model, now or when window "main" is built.
    if (menus_.bar) gtk_widget_destroy(menus_.bar);
    menu_bar = bar;
    // When window "main" does not exist yet, the bar is attached once it is built.
    if (ShellWindow* main = find_by_label(kMenuWindow)) attach_menu_bar(main);
    return {};
}

void GtkBackend::attach_menu_bar(ShellWindow* shell) {
    // With no model yet, or a window other than "main", there is nothing to attach.
    if (!menu_bar || shell->label != kMenuWindow) return;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(shell->window));
    // The bar is packed into the window's box; a window whose child is not a box gets no bar.
    if (!box || !GTK_IS_BOX(box)) return;
    if (menus_.bar) gtk_widget_destroy(menus_.bar);

    menus_.window = shell->window;
    menus_.accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(shell->window), menus_.accelerators);
    // The window now holds the group; this drops the creating reference.
    g_object_unref(menus_.accelerators);  // the window holds it
    menus_.bar = gtk_menu_bar_new();
    render_entries(*this, menus_, menus_.bar, menu_bar->submenus);
    // On destroy the group leaves its window and menus_ is reset, so no stale check item is used
    // afterwards.
    g_signal_connect(menus_.bar, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* menus = static_cast<RenderedMenuBar*>(data);
                         if (menus->window && menus->accelerators && GTK_IS_WINDOW(menus->window))
                             gtk_window_remove_accel_group(GTK_WINDOW(menus->window), menus->accelerators);
                         *menus = RenderedMenuBar{};
                     }),
                     &menus_);
    gtk_box_pack_start(GTK_BOX(box), menus_.bar, FALSE, FALSE, 0);
    // Moved to the front of the box so the bar sits above the window's other contents.
    gtk_box_reorder_child(GTK_BOX(box), menus_.bar, 0);
    // New widgets stay hidden until shown.
    gtk_widget_show_all(menus_.bar);
}

Result<void> GtkBackend::show_menu_checked(const std::string& id, bool checked) {
    auto it = menus_.check_items.find(id);
    if (it == menus_.check_items.end()) return {};  // not on screen now: the model holds the state
    // set_active emits activate when the state changes; the flag makes the item's handler ignore
    // that activation.
    menus_.program_sets_state = true;
    gtk_check_menu_item_set_active(it->second, checked);
    menus_.program_sets_state = false;
    return {};
}

}  // namespace framework
