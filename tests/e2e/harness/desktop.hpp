// A private X display (Xvfb) for one test, and what a test does with it:
// finding windows with xdotool, reading their geometry, screenshots, pixels
// and pointer clicks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process.hpp"

namespace e2e {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// Pixels as 8-bit RGB rows.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;

    Rgb at(int x, int y) const;
    Image crop(const Rect& area) const;
    // The pixels within `tolerance` of `colour` per channel: how many there
    // are and the rectangle around them.
    struct Region {
        std::size_t count = 0;
        Rect bounds;
    };
    Region find(Rgb colour, int tolerance = 2) const;
};

using WindowId = unsigned long;

class Display {
public:
    static constexpr int width = 1920, height = 1080;

    // Starts an Xvfb on a display number that the server picks itself.
    explicit Display(const std::filesystem::path& log_dir);
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    const std::string& name() const { return name_; }
    // DISPLAY (and nothing else) for the clients of this display.
    Environment env() const;

    // Visible top-level windows of process `pid` whose name matches the
    // regular expression `name` (xdotool's search).
    std::vector<WindowId> find_windows(pid_t pid, const std::string& name = ".*") const;
    // Every visible window, whoever owns it, but the root window.
    std::vector<WindowId> all_visible_windows() const;
    std::optional<WindowId> wait_for_window(pid_t pid, const std::string& name,
                                            std::chrono::milliseconds timeout) const;
    Rect geometry(WindowId window) const;
    std::string window_name(WindowId window) const;
    // Whether the window is mapped and viewable (xwininfo's "IsViewable").
    bool viewable(WindowId window) const;
    // Minimises the window: asks for its iconification, as a taskbar would
    // (xdotool windowminimize), and, since no window manager runs on this
    // display to act on that, unmaps it the way a window manager iconifies,
    // which GTK takes for an iconification. Answers once it is no longer
    // viewable (false: it still is after a few seconds).
    bool minimise(WindowId window) const;
    // The window with the keyboard focus; nothing when the focus is on no
    // window of a client (the root, PointerRoot, none).
    std::optional<WindowId> focused_window() const;

    Image grab() const;
    // The window's area of the screen.
    Image grab(WindowId window) const;
    void save_screenshot(const std::filesystem::path& png) const;

    // Moves the pointer to the screen position and clicks the first button.
    void click(int x, int y) const;
    // Presses a key (xdotool's key names: "Return", "ctrl+q") on the window
    // under the pointer.
    void key(const std::string& keys) const;

private:
    CommandResult xdotool(std::vector<std::string> args) const;
    Xvfb xvfb_;
    std::string name_;
    std::vector<WindowId> own_windows_;  // the root window
};

}  // namespace e2e
