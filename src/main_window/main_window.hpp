// The main window: the shell window "main" that shows the service, its
// page-load and download handlers and the offline-page watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "framework/window.hpp"
#include "framework/guarded.hpp"
#include "framework/url.hpp"

namespace main_window {

// How long after the window's build the watcher waits for a page of the
// service to have finished loading.
inline constexpr std::chrono::milliseconds kOfflineDelay{20000};

// Download URL text to the destination agreed when it was requested.
using DownloadMap = framework::Guarded<std::map<std::string, std::filesystem::path>>;

// Builds window "main" from the main window record, with the hand-back
// listener's return URL in a document-start script and the three handlers,
// then starts the offline-page watcher. Success without a window when the
// configuration has no record labelled "main".
framework::Result<void> create(const framework::AppHandle& app, std::chrono::milliseconds offline_delay = kOfflineDelay);

// Notes in `loaded` that a page of the service origin has finished loading.
void handle_page_load(const std::optional<framework::Origin>& app_origin, std::atomic<bool>& loaded,
                      const framework::Url& url, framework::PageLoadEvent event);

// Lets every download go on and shows each one that finished successfully
// in the file manager. Always true.
bool handle_download(const framework::AppHandle& app, DownloadMap& downloads, framework::DownloadEvent& event);

// Starts the watcher thread: after `delay` it sends window "main" to the
// offline page unless `loaded` is set by then. It checks once.
void show_offline_page_unless_loaded(framework::AppHandle app, std::shared_ptr<std::atomic<bool>> loaded,
                                     std::chrono::milliseconds delay = kOfflineDelay);

// The return-URL script for the main window's pages.
std::string return_url_script(std::string_view return_url);

}  // namespace main_window
