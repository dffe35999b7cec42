// Screens: the pointer's position and the monitors' work areas, in physical
// pixels, read on the main thread.
#include "framework/gtk/backend.hpp"

namespace framework {

namespace {

// Converts the monitor's logical work area to physical pixels by multiplying by its integer scale
// factor, which is also reported as the monitor's scale; for example, a work area at x 0 with
// width 1280 at scale 2 gives width 2560.
Monitor describe(GdkMonitor* m) {
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int s = gdk_monitor_get_scale_factor(m);
    return Monitor{double(s), area.x * s, area.y * s, std::uint32_t(area.width * s),
                   std::uint32_t(area.height * s)};
}

}  // namespace

// Each query runs its body on the main thread through on_main and returns that body's result.
Result<PhysicalPosition> GtkBackend::cursor_position() {
    return on_main([]() -> Result<PhysicalPosition> {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // Any missing link from display to seat to pointer gives the same error.
        if (!pointer) return Error{"no pointer device"};
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
        // Scales by the monitor under the pointer, or by 1 when there is none; for example,
        // logical (500, 300) on a scale-2 monitor gives (1000, 600).
        double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
        return PhysicalPosition{x * scale, y * scale};
    });
}

Result<std::optional<Monitor>> GtkBackend::monitor_from_point(double x, double y) {
    return on_main([x, y]() -> Result<std::optional<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return Error{"no display"};
        // GDK works in logical pixels: find the monitor whose physical
        // area holds the point.
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle geometry;
            gdk_monitor_get_geometry(m, &geometry);
            double s = gdk_monitor_get_scale_factor(m);
            // Half-open test: a point on a right or bottom edge is not in this monitor; with
            // geometry x 1920, width 1920 and scale 1, x 3840 falls outside it.
            if (x >= geometry.x * s && x < (geometry.x + geometry.width) * s && y >= geometry.y * s &&
                y < (geometry.y + geometry.height) * s)
                return std::optional<Monitor>(describe(m));
        }
        // No monitor holds the point: an empty optional, not an error.
        return std::optional<Monitor>{};
    });
}

Result<std::optional<Monitor>> GtkBackend::primary_monitor() {
    return on_main([]() -> Result<std::optional<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return Error{"no display"};
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        // Falls back to the first monitor when none is marked primary; with no monitors at all the
        // result is empty.
        if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        if (!m) return std::optional<Monitor>{};
        return std::optional<Monitor>(describe(m));
    });
}

Result<std::vector<Monitor>> GtkBackend::monitors() {
    return on_main([]() -> Result<std::vector<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return Error{"no display"};
        std::vector<Monitor> out;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
            out.push_back(describe(gdk_display_get_monitor(display, i)));
        return out;
    });
}

}  // namespace framework
