// The sign-in hand-back listener: a loopback HTTP listener that takes the
// browser's return after a sign-in in the default browser, brings window
// "main" forward, dispatches `kestrova:app-link` into its page and answers
// with the signed-in page.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "framework/window.hpp"
#include "hand_back/request.hpp"

namespace hand_back {

// How long one connection may take to send its request and to take the
// answer (zero: no limit). The product uses the defaults; tests pass
// shorter ones.
struct ListenerLimits {
    std::chrono::milliseconds receive_timeout{5000};
    std::chrono::milliseconds send_timeout{5000};
};

// An owned socket descriptor, closed when the owner goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens the listener on 127.0.0.1 with a port the system picks, starts the
// thread that serves it until the process ends, and returns the return URL
// "http://127.0.0.1:<port>/signed-in". Returns nothing, and starts nothing,
// when no listener could be opened. A thread that cannot be started is fatal.
std::optional<std::string> listen(framework::AppHandle app, ListenerLimits limits = {});

// Answers one accepted connection, which it closes: one receive of at most
// 4096 bytes, then the signed-in page for an accepted return (after queuing
// the window requests) or "404 Not Found" for anything else.
void serve(const framework::AppHandle& app, Socket connection, ListenerLimits limits = {});

// The script that dispatches `kestrova:app-link` with the app-link URL.
std::string app_link_script(std::string_view app_link_url);

}  // namespace hand_back
