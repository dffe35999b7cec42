// The sign-in hand-back listener: a loopback HTTP listener that takes the
// browser's return after a sign-in in the default browser, brings window
// "main" forward, dispatches `kestrova:app-link` into its page and answers
// with the signed-in page.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"

namespace hand_back {

// How long one connection may take to send its request and to take the
// answer (zero: no limit), and how long the listener waits before it
// accepts again after an accept failed for want of descriptors or memory.
// The product uses the defaults; tests pass shorter ones.
struct ListenerLimits {
    std::chrono::milliseconds receive_timeout{5000};
    std::chrono::milliseconds send_timeout{5000};
    std::chrono::milliseconds accept_retry_pause{100};
};

// Opens the listener on 127.0.0.1 with a port the system picks, starts the
// thread that serves it until the application ends, and returns the return URL
// "http://127.0.0.1:<port>/signed-in". Returns nothing, and starts nothing,
// when no listener could be opened. A thread that cannot be started is fatal.
std::optional<std::string> listen(framework::AppHandle app, ListenerLimits limits = {});

}  // namespace hand_back
