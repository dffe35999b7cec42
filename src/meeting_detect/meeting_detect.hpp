// Meeting detection: notices when another application captures the
// microphone, offers to capture the meeting and tells the main window.
#pragma once

#include <string_view>

#include "framework/windows/window.hpp"
#include "framework/base/result.hpp"

namespace meeting_detect {

// Loads the settings from the application configuration directory and
// starts the monitor thread. Fails only when that directory cannot be
// determined.
framework::Result<void> init(const framework::AppHandle& app);

// The detection setting in force (true before init).
bool is_enabled();

// Switches detection on or off and saves the setting; the new value holds
// for the run even when the save fails.
framework::Result<void> set_enabled(bool on);

// The meeting toast's page command: "record" accepts the waiting prompt,
// any other action declines it; the toast is closed.
void meeting_toast_action(const framework::AppHandle& app, std::string_view action);

}  // namespace meeting_detect
