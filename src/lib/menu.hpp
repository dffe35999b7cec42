// The menu bar: the platform's standard items and the program's two, "Check
// for Updates…" and the check item "Detect meetings automatically".
#pragma once

#include <functional>
#include <string>

#include "framework/app_handle.hpp"
#include "framework/windows/menu.hpp"
#include "framework/base/result.hpp"

namespace kestrova {

inline constexpr const char* kCheckUpdatesId = "check-updates";
inline constexpr const char* kDetectToggleId = "meeting-detect-toggle";

// Builds the menu bar, installs it as the application's and registers
// handle_menu_event; the handler only once the bar is installed. Main thread.
framework::Result<void> install_menu(const framework::AppHandle& app);

// The application's menu event handler, by the chosen item's id.
void handle_menu_event(const framework::AppHandle& app, const framework::MenuEvent& event);

// Shows `checked` on the detection item; a missing menu bar, a missing item,
// an item of another kind or a failure is ignored.
void set_detect_menu_checked(const framework::AppHandle& app, bool checked);

// What the menu's update check runs: the update check itself (the handle
// and user_initiated; success or the text the user reads) and the one-button
// box that shows its failure.
struct UpdateCheckSteps {
    std::function<framework::Result<void>(const framework::AppHandle&, bool)> check_for_update;
    std::function<void(const framework::AppHandle&, const std::string&, const std::string&)> show_message;
};

// The program's update check and message box.
UpdateCheckSteps update_check_steps();

// The background task behind "Check for Updates…": runs the check with
// user_initiated true; a failed check ends in the box "Couldn't check for
// updates" with the failure's text.
void menu_update_check(framework::AppHandle app, const UpdateCheckSteps& steps);

}  // namespace kestrova
