// The top-level windows of a process on the start-up benchmark's display
// (a private Xvfb server from the shared test support when none is given).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace startup_bench {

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
