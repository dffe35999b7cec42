// The link opener: the default handler through GIO, and a file shown in the
// file manager through the FileManager1 D-Bus interface.
#include "framework/gtk/backend.hpp"

namespace framework {

Result<void> GtkBackend::open_url(std::string_view url) {
    if (!opener_) return Error{"the link-opener component is not registered"};
    std::string text(url);
    return on_main([text]() -> Result<void> {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
            std::string message = error ? error->message : "no default handler";
            g_clear_error(&error);
            return Error{message};
        }
        return {};
    });
}

Result<void> GtkBackend::reveal_item(const std::filesystem::path& path) {
    if (!opener_) return Error{"the link-opener component is not registered"};
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return Error{"no such file: " + path.string()};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string message = error ? error->message : "no session bus";
        g_clear_error(&error);
        return Error{message};
    }
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
    const gchar* uris[] = {uri, nullptr};
    // The file manager answers when it has shown the folder; nothing
    // waits for that, so the main loop is never held up by it.
    // The pending call holds the connection until the answer is in;
    // without it the shared connection could close before the call is sent.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
                g_variant_unref(reply);
            g_object_unref(source);
        },
        nullptr);
    g_free(uri);
    return {};
}

}  // namespace framework
