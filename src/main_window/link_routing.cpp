/*
 * Routes the main window's new-window requests and always denies the new window. Same-origin URLs
 * outside "/native/" become the page event kestrova:open, through a script evaluated on a
 * background task. Other URLs leave through the default handler only when their scheme is one of
 * the four listed.
 */
#include "main_window/internal.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "framework/base/json.hpp"
#include "framework/base/log.hpp"
#include "framework/base/tasks.hpp"

namespace main_window {

namespace {

constexpr std::string_view log_target = "app_lib::main_window";

constexpr std::array<std::string_view, 4> schemes_leaving_app = {"http", "https", "mailto", "tel"};

std::string open_script(const framework::Url& url) {
    // If a listener cancels the event, dispatchEvent returns false and nothing navigates;
    // otherwise the window goes to the URL. The URL is inlined as a JSON string literal so that
    // quotes in it cannot end the script.
    return "(function(u){if(window.dispatchEvent(new CustomEvent('kestrova:open',"
           "{cancelable:true,detail:{url:u}})))window.location.assign(u);})(" +
           framework::json::string_literal(url.href()) + ");";
}

}  // namespace

bool opens_in_app(const std::optional<framework::Url>& app_url, const framework::Url& url) {
    if (!app_url) return false;
    if (!(url.origin() == app_url->origin())) return false;
    // The prefix includes the trailing slash, so "/native" itself and "/nativex" stay in the app.
    return !url.path().starts_with("/native/");
}

void open_in_main(const framework::AppHandle& app, const framework::Url& url) {
    auto window = app.get_window("main");
    if (!window) return;
    // The window and the ready-built script are moved into the task, which holds its own copies.
    framework::spawn_task([window = std::move(*window), script = open_script(url)] {
        (void)window.eval(script);
    });
}

void open_outside(const framework::AppHandle& app, const framework::Url& url) {
    if (std::ranges::find(schemes_leaving_app, url.scheme()) == schemes_leaving_app.end()) return;
    auto opened = app.open_url(url.href());
    // The warning text is built only when the warn level is enabled.
    if (opened || !framework::log::enabled(framework::log::Level::warn)) return;
    framework::log::warn(log_target,
                         "couldn't open " + url.href() + " in the default browser: " + opened.error().message);
}

framework::NewWindowResponse handle_new_window(const framework::AppHandle& app,
                                               const std::optional<framework::Url>& app_url,
                                               const framework::Url& url,
                                               const framework::NewWindowFeatures&) {
    if (opens_in_app(app_url, url)) {
        open_in_main(app, url);
    } else {
        open_outside(app, url);
    }
    return framework::NewWindowResponse::deny;
}

}  // namespace main_window
