// What becomes of a page's request for a new window in the main window: no
// second window is ever made. A URL of the service origin stays in the app
// as the cancelable page event `kestrova:open`, unless its path lies under
// "/native/"; every other http, https, mailto or tel URL goes to the
// system's default handler; anything else is dropped.
#pragma once

#include <optional>

#include "framework/window.hpp"
#include "framework/url.hpp"

namespace main_window {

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
