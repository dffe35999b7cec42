#include "framework/gtk/downloads.hpp"

#include <memory>

namespace framework::downloads {

namespace {

struct Tracked {
    HandlerLookup* lookup;
    std::optional<Url> url;
    bool failed = false;
};

std::filesystem::path downloads_folder() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

DownloadHandler* handler_of(WebKitDownload* download, Tracked* tracked) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    return view ? (*tracked->lookup)(view) : nullptr;
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    DownloadHandler* handler = handler_of(download, tracked);
    if (!handler) return FALSE;
    if (!tracked->url) {
        // An address the framework cannot read: the download is refused.
        webkit_download_cancel(download);
        return TRUE;
    }
    DownloadEvent event{DownloadEvent::Kind::requested, *tracked->url,
                        destination_for(downloads_folder(), suggested ? suggested : ""), std::nullopt, false};
    if (!(*handler)(event)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    std::error_code ec;
    std::filesystem::create_directories(event.destination.parent_path(), ec);
    webkit_download_set_destination(download, event.destination.c_str());
    return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) { static_cast<Tracked*>(data)->failed = true; }

void on_finished(WebKitDownload* download, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    DownloadHandler* handler = handler_of(download, tracked);
    if (!handler || !tracked->url) return;
    // Like the target platform's web view, this one does not report where
    // the file went: the handler knows the destination it agreed to.
    DownloadEvent event{DownloadEvent::Kind::finished, *tracked->url, {}, std::nullopt, !tracked->failed};
    (*handler)(event);
}

void on_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto* tracked = new Tracked{static_cast<HandlerLookup*>(data), std::nullopt, false};
    if (auto url = Url::parse(uri ? uri : "")) tracked->url = std::move(*url);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracked);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), tracked);
    g_signal_connect_data(download, "finished", G_CALLBACK(on_finished), tracked,
                          [](gpointer p, GClosure*) { delete static_cast<Tracked*>(p); }, GConnectFlags(0));
}

}  // namespace

std::filesystem::path destination_for(const std::filesystem::path& folder, const std::string& suggested) {
    std::string name = std::filesystem::path(suggested).filename().string();
    if (name.empty() || name == "." || name == "..") name = "download";
    std::filesystem::path candidate = folder / name;
    std::error_code ec;
    auto stem = std::filesystem::path(name).stem().string();
    auto ext = std::filesystem::path(name).extension().string();
    for (int n = 1; std::filesystem::exists(candidate, ec); ++n)
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    return candidate;
}

void attach(WebKitWebContext* context, HandlerLookup lookup) {
    auto* stored = new HandlerLookup(std::move(lookup));
    g_signal_connect(context, "download-started", G_CALLBACK(on_started), stored);
}

}  // namespace framework::downloads
