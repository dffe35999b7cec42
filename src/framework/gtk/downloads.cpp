#include "framework/gtk/downloads.hpp"

#include <memory>

#include "framework/windows/download_files.hpp"
#include "framework/base/log.hpp"

namespace framework::downloads {

namespace {

struct Tracked {
    HandlerLookup* lookup;
    std::optional<Url> url;
    bool failed = false;
    // The empty file made for this download, while it may still have to go.
    std::optional<ReservedFile> reserved;
};

std::filesystem::path downloads_folder() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
    return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

DownloadHandler* handler_of(WebKitDownload* download, Tracked* tracked) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    return view ? (*tracked->lookup)(view) : nullptr;
}

void refuse(WebKitDownload* download, Tracked* tracked) {
    if (tracked->reserved) release_reserved_file(*tracked->reserved);
    tracked->reserved.reset();
    webkit_download_cancel(download);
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
    // The destination is made before anyone hears of it, so two downloads
    // of one name never share a file and nothing already there is replaced.
    auto reserved = reserve_download_file(downloads_folder(), download_file_name(suggested ? suggested : ""));
    if (!reserved) {
        log::warn("download", "download refused: " + reserved.error().message);
        webkit_download_cancel(download);
        return TRUE;
    }
    tracked->reserved = *reserved;
    DownloadEvent event{DownloadEvent::Kind::requested, *tracked->url, reserved->path, std::nullopt, false};
    if (!(*handler)(event)) {
        refuse(download, tracked);
        return TRUE;
    }
    if (event.destination == reserved->path) {
        // The engine writes over the empty file it was given.
        webkit_download_set_allow_overwrite(download, TRUE);
    } else {
        // The handler chose a destination of its own; the engine will not
        // write over anything there.
        release_reserved_file(*reserved);
        tracked->reserved.reset();
    }
    webkit_download_set_destination(download, event.destination.c_str());
    return TRUE;
}

void on_failed(WebKitDownload*, GError*, gpointer data) { static_cast<Tracked*>(data)->failed = true; }

void on_finished(WebKitDownload* download, gpointer data) {
    auto* tracked = static_cast<Tracked*>(data);
    // A download that failed or was cancelled leaves no empty file behind
    // that looks like what the user asked for.
    if (tracked->failed && tracked->reserved) release_reserved_file(*tracked->reserved);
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
    auto* tracked = new Tracked{static_cast<HandlerLookup*>(data), std::nullopt, false, std::nullopt};
    if (auto url = Url::parse(uri ? uri : "")) tracked->url = std::move(*url);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), tracked);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), tracked);
    g_signal_connect_data(download, "finished", G_CALLBACK(on_finished), tracked,
                          [](gpointer p, GClosure*) { delete static_cast<Tracked*>(p); }, GConnectFlags(0));
}

}  // namespace

void attach(WebKitWebContext* context, HandlerLookup lookup) {
    // The lookup lives as long as the connection: freed with the context.
    auto* stored = new HandlerLookup(std::move(lookup));
    g_signal_connect_data(context, "download-started", G_CALLBACK(on_started), stored,
                          [](gpointer p, GClosure*) { delete static_cast<HandlerLookup*>(p); }, GConnectFlags(0));
}

}  // namespace framework::downloads
