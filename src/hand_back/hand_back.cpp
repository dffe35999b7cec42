#include "hand_back/internal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stop_token>

#include "framework/base/json.hpp"
#include "framework/base/utf8.hpp"
#include "framework/base/tasks.hpp"

namespace hand_back {

namespace {

constexpr int backlog = 128;
constexpr std::size_t max_request_bytes = 4096;

Socket open_listener() {
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return {};
    int on = 1;
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    if (::listen(listener.get(), backlog) != 0) return {};
    return listener;
}

std::optional<unsigned> local_port(const Socket& socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
    return ntohs(address.sin_port);
}

void set_timeout(const Socket& socket, int option, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    (void)::setsockopt(socket.get(), SOL_SOCKET, option, &tv, sizeof tv);
}

// Exactly one receive; an error or a time-out counts as nothing received.
std::string receive_once(const Socket& socket) {
    std::string bytes(max_request_bytes, '\0');
    ssize_t got = ::recv(socket.get(), bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// Writes all of `bytes`, retrying partial writes; the first error ends it.
// MSG_NOSIGNAL: a peer that has gone makes the write fail, not the process.
void send_all(const Socket& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// True when an accept failed with `error` because the process or the system
// ran out of something (descriptors, buffers, memory): accepting again at
// once would fail the same way.
bool accept_failed_for_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Brings window "main" forward and hands the app-link URL to its page.
// The requests are queued, never awaited; their errors are ignored.
void hand_to_main_window(const framework::AppHandle& app, std::string_view target) {
    auto window = app.get_window("main");
    if (!window) return;
    (void)window->bring_forward();
    (void)window->eval(app_link_script(app_link_url(target)));
}

}  // namespace

std::string app_link_script(std::string_view app_link_url) {
    return "window.dispatchEvent(new CustomEvent('kestrova:app-link',{detail:{url:" +
           framework::json::string_literal(app_link_url) + "}}))";
}

void serve(const framework::AppHandle& app, Socket connection, ListenerLimits limits) {
    // Gone before the socket is closed, so it never touches a reused descriptor.
    std::stop_callback wake(framework::stop_token(), [fd = connection.get()] { ::shutdown(fd, SHUT_RDWR); });
    set_timeout(connection, SO_RCVTIMEO, limits.receive_timeout);
    set_timeout(connection, SO_SNDTIMEO, limits.send_timeout);
    auto target = hand_back_target(framework::decode_utf8(receive_once(connection)));
    if (target) hand_to_main_window(app, *target);
    send_all(connection, target ? accepted_response() : refused_response());
}

std::optional<std::string> listen(framework::AppHandle app, ListenerLimits limits) {
    Socket listener = open_listener();
    if (!listener.valid()) return std::nullopt;
    auto port = local_port(listener);
    if (!port) return std::nullopt;

    // The thread owns the listener until the application ends. A stop shuts
    // the listening socket down, which wakes the accept, and so does it for
    // a connection being served.
    auto owned = std::make_shared<Socket>(std::move(listener));
    framework::spawn_thread_or_fail(
        [owned, app = std::move(app), limits] {
            auto stop = framework::stop_token();
            std::stop_callback wake(stop, [fd = owned->get()] { ::shutdown(fd, SHUT_RDWR); });
            while (!stop.stop_requested()) {
                Socket connection(::accept4(owned->get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!connection.valid()) {
                    // The error is dropped; out of descriptors, the listener
                    // waits a moment instead of spinning until some come free.
                    if (accept_failed_for_resources(errno)) (void)framework::pause_unless_stopped(limits.accept_retry_pause);
                    continue;
                }
                serve(app, std::move(connection), limits);
            }
        },
        "hand-back");
    return "http://127.0.0.1:" + std::to_string(*port) + "/signed-in";
}

}  // namespace hand_back
