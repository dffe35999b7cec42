/*
 * Builds the application's menu bar and reacts to the program's two items. install_menu creates
 * the detection check item first, seeded from the current detection setting, and nests it in the
 * application submenu with the standard items. It installs the bar and only then registers
 * handle_menu_event. The handler either flips detection and updates the check mark through
 * set_detect_menu_checked, or starts a task that runs menu_update_check with the steps from
 * update_check_steps.
 */
#include "lib/menu.hpp"

#include "framework/base/tasks.hpp"
#include "lib/update_check.hpp"
#include "meeting_detect/meeting_detect.hpp"

namespace kestrova {

using framework::MenuRole;
using framework::menu_separator;
using framework::standard_menu_item;

// Each build step returns its error at once, before anything is installed; items built up to that
// point are dropped.
framework::Result<void> install_menu(const framework::AppHandle& app) {
    auto detect = framework::check_menu_item(app, {.id = kDetectToggleId,
                                                   .text = "Detect meetings automatically",
                                                   .enabled = true,
                                                   .checked = meeting_detect::is_enabled()});
    // The check item is moved into the application submenu, so it must be built and checked first.
    if (!detect) return detect.error();

    auto application = framework::submenu(app, "Kestrova",
                                          {standard_menu_item(MenuRole::about), menu_separator(),
                                           framework::menu_item(kCheckUpdatesId, "Check for Updates\u2026"),
                                           std::move(*detect), menu_separator(),
                                           standard_menu_item(MenuRole::services), menu_separator(),
                                           standard_menu_item(MenuRole::hide), standard_menu_item(MenuRole::hide_others),
                                           standard_menu_item(MenuRole::show_all), menu_separator(),
                                           standard_menu_item(MenuRole::quit)});
    if (!application) return application.error();

    auto edit = framework::submenu(app, "Edit",
                                   {standard_menu_item(MenuRole::undo), standard_menu_item(MenuRole::redo),
                                    menu_separator(), standard_menu_item(MenuRole::cut),
                                    standard_menu_item(MenuRole::copy), standard_menu_item(MenuRole::paste),
                                    menu_separator(), standard_menu_item(MenuRole::select_all)});
    if (!edit) return edit.error();
    auto window = framework::submenu(app, "Window",
                                     {standard_menu_item(MenuRole::minimize), standard_menu_item(MenuRole::maximize),
                                      menu_separator(), standard_menu_item(MenuRole::fullscreen), menu_separator(),
                                      standard_menu_item(MenuRole::close_window)});
    if (!window) return window.error();

    // The bar is installed before the handler is registered. If installing fails, no handler is
    // registered.
    if (auto installed = framework::set_menu_bar(app, {std::move(*application), std::move(*edit), std::move(*window)});
        !installed)
        return installed;
    if (auto registered = framework::on_menu_event(app, handle_menu_event); !registered) return registered;
    return framework::success();
}

void handle_menu_event(const framework::AppHandle& app, const framework::MenuEvent& event) {
    if (event.id == kDetectToggleId) {
        // The new value comes from the stored detection setting, not from the menu item. The check
        // mark changes only when set_enabled reports success.
        const bool next = !meeting_detect::is_enabled();
        // A failed save keeps the new setting for this run; nothing is shown.
        if (meeting_detect::set_enabled(next)) set_detect_menu_checked(app, next);
    } else if (event.id == kCheckUpdatesId) {
        // The handle is captured by value, so the task holds its own copy.
        framework::spawn_task([app] { menu_update_check(app, update_check_steps()); });
    }
}

void set_detect_menu_checked(const framework::AppHandle& app, bool checked) {
    auto bar = framework::menu_bar(app);
    if (!bar) return;
    auto item = bar->find(kDetectToggleId);
    // Only a check-kind entry with this id is updated; an absent entry or one of another kind is
    // left alone.
    if (!item || item->kind() != framework::MenuEntry::Kind::check) return;
    (void)item->set_checked(checked);
}

// The steps are plain functions wrapped in std::function, so callers such as tests can pass their
// own.
UpdateCheckSteps update_check_steps() { return {check_for_update, show_message}; }

void menu_update_check(framework::AppHandle app, const UpdateCheckSteps& steps) {
    // With no check step nothing happens. A failed check with no message step is dropped without
    // being shown.
    if (!steps.check_for_update) return;
    auto checked = steps.check_for_update(app, true);
    if (!checked && steps.show_message) steps.show_message(app, "Couldn't check for updates", checked.error().message);
}

}  // namespace kestrova
