// Screens as the framework reports them: the cursor and monitors.
#pragma once

#include <cstdint>
#include <string>

namespace framework {

struct PhysicalPosition {
    double x = 0, y = 0;
};

struct Monitor {
    double scale_factor = 1;
    // Work area in physical pixels.
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
};

// What a shell window reports of itself, in physical pixels.
struct WindowState {
    std::string title;
    PhysicalPosition inner_position, outer_position;
    PhysicalSize inner_size, outer_size;
    double scale_factor = 1;
    std::string theme;  // "light" or "dark"
    bool fullscreen = false, minimized = false, maximized = false, focused = false;
    bool decorated = true, resizable = true, maximizable = true, minimizable = true, closable = true;
    bool visible = true, enabled = true, always_on_top = false;
};

}  // namespace framework
