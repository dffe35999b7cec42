#include "framework/gtk/single_instance.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <filesystem>
#include <utility>

namespace framework::gtk {
namespace {

// The first process's application, kept for the process's life.
GApplication* held = nullptr;

bool session_bus_known() {
    // The places GLib looks before it would launch a bus: the address in the
    // environment, then the user's bus socket in the runtime folder.
    if (const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    std::error_code ec;
    return std::filesystem::is_socket(std::filesystem::path(g_get_user_runtime_dir()) / "bus", ec);
}

void activated(GApplication*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

}  // namespace

InstanceClaim claim_instance(const std::string& identifier, std::function<void()> on_second_start) {
    if (!g_application_id_is_valid(identifier.c_str()) || !session_bus_known()) return InstanceClaim::not_unique;
    GApplication* app = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        std::fprintf(stderr, "not registered as the only running copy on the session bus: %s\n", error->message);
        g_error_free(error);
        g_object_unref(app);
        return InstanceClaim::not_unique;
    }
    if (g_application_get_is_remote(app)) {
        // The request is queued on the connection; it must leave before the
        // process ends.
        g_application_activate(app);
        if (GDBusConnection* bus = g_application_get_dbus_connection(app))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return InstanceClaim::handed_over;
    }
    auto* hook = new std::function<void()>(std::move(on_second_start));
    g_signal_connect_data(app, "activate", G_CALLBACK(activated), hook,
                          [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
                          GConnectFlags{});
    held = app;
    return InstanceClaim::first;
}

void release_instance() {
    if (!held) return;
    GApplication* app = std::exchange(held, nullptr);
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    const char* name = g_application_get_application_id(app);
    // GApplication leaves the name too once it is gone, but without waiting.
    struct Unref {
        GApplication* app;
        ~Unref() { g_object_unref(app); }
    } unref{app};
    if (!bus || !name) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) g_variant_unref(reply);
    if (error) {
        std::fprintf(stderr, "could not leave the name %s on the session bus: %s\n", name, error->message);
        g_error_free(error);
    }
}

}  // namespace framework::gtk
