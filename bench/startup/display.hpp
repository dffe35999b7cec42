// The X display of the start-up benchmark: a private Xvfb server when none is
// given, and the top-level windows of a process on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace startup_bench {

// Starts `Xvfb -displayfd` with one 1920x1080 screen and waits (at most
// `limit`) until it is ready. Returns its display name (":N") and pid.
struct Xvfb {
    std::string display;
    pid_t pid = -1;
};
std::optional<Xvfb> start_xvfb(const std::filesystem::path& log, std::chrono::milliseconds limit);

struct WindowSize {
    int width = 0;
    int height = 0;
};

// A connection to the display, for finding and sizing windows.
class Screen {
public:
    explicit Screen(const std::string& display);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool open() const { return display_ != nullptr; }

    // The size of the largest mapped top-level window whose _NET_WM_PID is
    // `pid`, if there is one.
    std::optional<WindowSize> window_size(pid_t pid);
    // Asks that window to take the size `size`, without waiting; false when
    // there is no such window yet.
    bool request_size(pid_t pid, WindowSize size);
    // Gives that window the size `size`; true when it has it afterwards
    // (checked for at most `limit`).
    bool resize_window(pid_t pid, WindowSize size, std::chrono::milliseconds limit);

private:
    struct Found;
    std::optional<Found> find(pid_t pid);
    void* display_ = nullptr;
};

}  // namespace startup_bench
