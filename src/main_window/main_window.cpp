/*
 * Builds the main window and its handlers. create copies the "main" record and takes the service
 * URL and origin only when the record points outside. It shares two heap objects with the handler
 * closures: the download map and the loaded flag. The page-load handler sets the flag. After the
 * delay, a watcher thread reads the flag once and decides whether to show the built-in offline
 * page.
 */
#include "main_window/internal.hpp"

#include <algorithm>

#include <thread>

#include "framework/base/json.hpp"
#include "framework/base/tasks.hpp"
#include "hand_back/hand_back.hpp"

namespace main_window {

std::string return_url_script(std::string_view return_url) {
    // The JSON literal keeps the return URL inside the string.
    return "window.__KESTROVA_RETURN__ = " + framework::json::string_literal(return_url) + ";";
}

framework::Result<void> create(const framework::AppHandle& app, std::chrono::milliseconds offline_delay) {
    const auto& windows = app.context().config.windows;
    auto record_it = std::find_if(windows.begin(), windows.end(), [](const auto& r) { return r.label == "main"; });
    if (record_it == windows.end()) return framework::success();
    framework::WindowRecord record = *record_it;

    std::optional<framework::Url> app_url;
    // Only an external URL with a value sets app_url; without it no origin is known, the flag is
    // never set and no watcher starts.
    if (record.url.kind == framework::WindowUrl::Kind::external && record.url.url) app_url = record.url.url;
    auto downloads = std::make_shared<DownloadMap>();
    // Shared pointers, because the handlers and the watcher outlive this call.
    auto loaded = std::make_shared<std::atomic<bool>>(false);
    std::optional<framework::Origin> app_origin;
    if (app_url) app_origin = app_url->origin();

    auto builder = framework::WindowBuilder::from_record(app, record);
    if (!builder) return builder.error();

    // The script is added only when the hand-back listener gives a return URL.
    if (auto return_url = hand_back::listen(app)) builder->main_frame_script(return_url_script(*return_url));
    builder->on_page_load([app_origin, loaded](framework::Window&, const framework::Url& url, framework::PageLoadEvent event) {
        handle_page_load(app_origin, *loaded, url, event);
    });
    builder->on_new_window([app, app_url](const framework::Url& url, const framework::NewWindowFeatures& features) {
        return handle_new_window(app, app_url, url, features);
    });
    builder->on_download([app, downloads](framework::DownloadEvent& event) { return handle_download(app, *downloads, event); });

    if (auto built = builder->build(); !built) return built.error();
    // The watcher starts only after a successful build.
    if (app_url) show_offline_page_unless_loaded(app, loaded, offline_delay);
    return framework::success();
}

void handle_page_load(const std::optional<framework::Origin>& app_origin, std::atomic<bool>& loaded,
                      const framework::Url& url, framework::PageLoadEvent event) {
    // Only finished loads of the service origin set the flag; other loads leave it unchanged.
    if (event != framework::PageLoadEvent::finished || !app_origin) return;
    if (url.origin() == *app_origin) loaded.store(true);
}

bool handle_download(const framework::AppHandle& app, DownloadMap& downloads, framework::DownloadEvent& event) {
    const std::string key = event.url.href();
    // A request records its destination under the URL text, and a later request for the same URL
    // overwrites it.
    if (event.kind == framework::DownloadEvent::Kind::requested) {
        auto map = downloads.lock();
        if (map.poisoned()) framework::fail("the download map's lock is poisoned");
        (*map)[key] = event.destination;
        return true;
    }
    std::optional<std::filesystem::path> path = event.path;
    // When the final event carries no path, the recorded destination is used and removed; when it
    // does carry one, the map entry stays.
    if (!path) {
        auto map = downloads.lock();
        if (map.poisoned()) framework::fail("the download map's lock is poisoned");
        if (auto it = map->find(key); it != map->end()) {
            path = it->second;
            map->erase(it);
        }
    }
    // Only successful downloads with a known path are revealed; every download is still allowed.
    if (event.success && path) (void)app.reveal_item(*path);
    return true;
}

void show_offline_page_unless_loaded(framework::AppHandle app, std::shared_ptr<std::atomic<bool>> loaded,
                                     std::chrono::milliseconds delay) {
    framework::spawn_thread_or_fail(
        [app = std::move(app), loaded = std::move(loaded), delay] {
            // Returns without acting when stopped during the wait.
            if (!framework::pause_unless_stopped(delay)) return;
            if (loaded->load()) return;
            auto window = app.get_window("main");
            if (!window) return;
            (void)window->navigate(framework::built_in_page_url("/index.html"));
        },
        "offline-watch");
}

}  // namespace main_window
