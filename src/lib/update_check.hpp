// The update check: asks the updater component for a newer version, offers
// it in a message box and, when the user accepts, installs it and restarts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/base/result.hpp"

namespace kestrova {

// One check, on a background task (never the main thread). Success: no
// update, or "Later". An error carries the text the user may read. After a
// successful install it does not return: the application restarts.
framework::Result<void> check_for_update(const framework::AppHandle& app, bool user_initiated);

// The text for a failed check: the fixed text naming the service's host when
// the endpoint gave no release or the text carries "404", else the text as it is.
std::string updater_check_error(framework::Error error);
std::string updater_check_error(framework::Error error, std::string_view service_host);

// The offer's message, with the notes trimmed of white space at both ends.
std::string offer_message(const std::string& version, const std::optional<std::string>& notes);

// A one-button information box; blocks the calling (background) thread
// until it is closed.
void show_message(const framework::AppHandle& app, const std::string& title, const std::string& message);

// The start-up check: runs check_for_update and drops its outcome.
void startup_update_check(framework::AppHandle app);

}  // namespace kestrova
