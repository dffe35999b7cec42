// The main window's handlers and link routing, one by one, for the module
// itself and its tests.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/base/guarded.hpp"
#include "framework/base/url.hpp"
#include "framework/windows/window.hpp"
#include "main_window/main_window.hpp"

namespace main_window {

// Download URL text to the destination agreed when it was requested.
using DownloadMap = framework::Guarded<std::map<std::string, std::filesystem::path>>;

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

// ---- link routing ----------------------------------------------------------
//
// What becomes of a page's request for a new window in the main window: no
// second window is ever made. A URL of the service origin stays in the app
// as the cancelable page event `kestrova:open`, unless its path lies under
// "/native/"; every other http, https, mailto or tel URL goes to the
// system's default handler; anything else is dropped.

// True when `url` is to stay in the app: same origin as `app_url` and a
// serialised path that does not begin with "/native/". False when
// `app_url` is absent.
bool opens_in_app(const std::optional<framework::Url>& app_url, const framework::Url& url);

// Dispatches `kestrova:open` for `url` in window "main" from a background
// task; does nothing when there is no window "main".
void open_in_main(const framework::AppHandle& app, const framework::Url& url);

// Opens an http, https, mailto or tel URL with the default handler, logging
// a warning when that fails; other schemes are dropped without a trace.
void open_outside(const framework::AppHandle& app, const framework::Url& url);

// The new-window handler of window "main": routes `url` and answers deny,
// whatever the URL. The window features are not used.
framework::NewWindowResponse handle_new_window(const framework::AppHandle& app,
                                               const std::optional<framework::Url>& app_url,
                                               const framework::Url& url,
                                               const framework::NewWindowFeatures& features);

}  // namespace main_window
