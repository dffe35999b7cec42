// What page commands ask of shell windows: their state, the list of labels,
// and printing a window's page. Read and run on the main thread.
#include "framework/gtk/backend.hpp"

namespace framework {

// Lookup under the mutex; the returned pointer is used after the lock is released, so callers use
// it on the main thread.
ShellWindow* GtkBackend::find_by_label(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = labels_.find(label);
    return it == labels_.end() ? nullptr : it->second;
}

// Copies the labels under the lock, in the map's order.
std::vector<std::string> GtkBackend::window_labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, shell] : labels_) out.push_back(label);
    return out;
}

// Builds a snapshot on the main thread; every size and position is in physical pixels, that is,
// the logical value times the widget's scale factor.
Result<WindowState> GtkBackend::window_state(const std::string& label) {
    return on_main([this, label]() -> Result<WindowState> {
        ShellWindow* shell = find_by_label(label);
        if (!shell) return Error{"no window with label `" + label + "`"};
        GtkWindow* window = GTK_WINDOW(shell->window);
        const WindowOptions& options = shell->plan.options;
        WindowState s;
        int scale = gtk_widget_get_scale_factor(shell->window);
        s.scale_factor = scale;
        const char* title = gtk_window_get_title(window);
        s.title = title ? title : "";
        GdkWindow* gdk = gtk_widget_get_window(shell->window);
        // Without a GdkWindow, positions, outer size and the fullscreen, minimized and maximized
        // flags keep WindowState's defaults.
        if (gdk) {
            int x = 0, y = 0;
            gdk_window_get_origin(gdk, &x, &y);
            // The origin is the client area's corner, while the frame extents include decorations,
            // so the outer position can lie above and left of the inner one.
            s.inner_position = {double(x * scale), double(y * scale)};
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            s.outer_position = {double(frame.x * scale), double(frame.y * scale)};
            s.outer_size = {std::uint32_t(frame.width * scale), std::uint32_t(frame.height * scale)};
            GdkWindowState state = gdk_window_get_state(gdk);
            s.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
            s.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
            s.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
            // Reported as on top when either the window manager says so or the plan asked for it.
            s.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) || options.always_on_top;
        } else {
            s.always_on_top = options.always_on_top;
        }
        // The allocated widget size scaled; for example, 800 by 600 at scale 2 gives 1600 by 1200.
        s.inner_size = {std::uint32_t(gtk_widget_get_allocated_width(shell->window) * scale),
                        std::uint32_t(gtk_widget_get_allocated_height(shell->window) * scale)};
        s.focused = gtk_window_is_active(window);
        s.decorated = gtk_window_get_decorated(window);
        s.resizable = gtk_window_get_resizable(window);
        // A window that cannot be resized is never reported as maximizable.
        s.maximizable = options.maximizable && s.resizable;
        s.minimizable = options.minimizable;
        s.closable = gtk_window_get_deletable(window);
        s.visible = gtk_widget_get_visible(shell->window);
        s.enabled = gtk_widget_is_sensitive(shell->window);
        gboolean dark = FALSE;
        if (GtkSettings* settings = gtk_settings_get_default())
            g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
        // Follows the global GTK prefer-dark setting, not anything set on this window.
        s.theme = dark ? "dark" : "light";
        return s;
    });
}

Result<void> GtkBackend::print_page(const std::string& label) {
    return on_main([this, label]() -> Result<void> {
        ShellWindow* shell = find_by_label(label);
        // A window without a view is reported the same way as an unknown label.
        if (!shell || !shell->view) return Error{"no window with label `" + label + "`"};
        WebKitPrintOperation* operation = webkit_print_operation_new(shell->view);
        // The dialog is modal for the window; printing goes on after it closes.
        webkit_print_operation_run_dialog(operation, GTK_WINDOW(shell->window));
        g_object_unref(operation);
        return {};
    });
}

}  // namespace framework
