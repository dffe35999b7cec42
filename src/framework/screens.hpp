// Screens as the framework reports them: the cursor and monitors.
#pragma once

#include <cstdint>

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

}  // namespace framework
