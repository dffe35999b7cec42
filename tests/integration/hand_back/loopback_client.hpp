// A plain blocking client for the hand-back listener's tests, and a fixture
// that starts a listener over a recording framework backend.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hand_back/internal.hpp"
#include "recording_backend.hpp"

namespace loopback_client {

// The port of a return URL "http://127.0.0.1:<port>/signed-in".
inline std::uint16_t port_of(const std::string& return_url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!return_url.starts_with(prefix)) throw std::runtime_error("not a return URL: " + return_url);
    return static_cast<std::uint16_t>(std::stoul(return_url.substr(prefix.size())));
}

// A client socket whose reads give up after 30 s, so that a fault fails
// the test instead of hanging it; not connected yet.
inline hand_back::Socket client_socket() {
    hand_back::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::runtime_error("socket() failed");
    timeval patience{30, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return socket;
}

// Connects `socket` to 127.0.0.1:port; needs no new descriptor.
inline void connect_client(const hand_back::Socket& socket, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect() failed");
    }
}

inline hand_back::Socket connect_to(std::uint16_t port) {
    auto socket = client_socket();
    connect_client(socket, port);
    return socket;
}

// Sends all of `bytes` in one call (one segment on loopback); errors are
// ignored, as the listener may have closed the connection already.
inline void send_bytes(const hand_back::Socket& socket, std::string_view bytes) {
    (void)::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Everything the listener writes until it closes the connection.
inline std::string read_to_end(const hand_back::Socket& socket) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

inline std::string round_trip(std::uint16_t port, std::string_view request) {
    auto socket = connect_to(port);
    send_bytes(socket, request);
    return read_to_end(socket);
}

inline std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Leaves without a word: the connection is reset, not closed in order.
inline void reset_connection(hand_back::Socket socket) {
    linger abort{1, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace loopback_client

// A listener on a real loopback socket, over a backend with window "main".
// Listeners are never closed, so each test gets its own.
struct HandBackListener : ::testing::Test {
    std::shared_ptr<testing_support::RecordingBackend> backend =
        std::make_shared<testing_support::RecordingBackend>();
    framework::AppHandle app{backend};
    std::uint16_t port = 0;

    void SetUp() override { backend->add_window("main"); }

    void start(hand_back::ListenerLimits limits) {
        auto url = hand_back::listen(app, limits);
        ASSERT_TRUE(url.has_value());
        port = loopback_client::port_of(*url);
    }

    std::vector<std::string> evaluated_scripts() {
        std::vector<std::string> scripts;
        for (const auto& r : backend->requests()) {
            if (r.kind == framework::WindowRequest::Kind::eval) scripts.push_back(r.text);
        }
        return scripts;
    }
};
