// The main window: the shell window "main" that shows the service, with its
// page-load, new-window and download handlers and the offline-page watcher.
#pragma once

#include <chrono>

#include "framework/app_handle.hpp"
#include "framework/base/result.hpp"

namespace main_window {

// How long after the window's build the watcher waits for a page of the
// service to have finished loading.
inline constexpr std::chrono::milliseconds kOfflineDelay{20000};

// Builds window "main" from the main window record, with the hand-back
// listener's return URL in a document-start script and the three handlers,
// then starts the offline-page watcher. Success without a window when the
// configuration has no record labelled "main".
framework::Result<void> create(const framework::AppHandle& app, std::chrono::milliseconds offline_delay = kOfflineDelay);

}  // namespace main_window
