#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace startup_bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
constexpr auto kClientLimit = std::chrono::seconds(10);
constexpr int kPollMs = 50;

// A small page with a stylesheet, a script and an image of its own, so that
// the load event waits for a few subresources as it does on a real page.
constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Start-up test page</title>
<link rel="stylesheet" href="/style.css">
<script src="/app.js" defer></script>
</head>
<body>
<header><img src="/logo.svg" width="48" height="48" alt=""><h1>Start-up test page</h1></header>
<main>
<p>This page is served by the start-up benchmark. Its script reports the load event back to the server.</p>
<ul id="items"></ul>
</main>
</body>
</html>
)";

constexpr std::string_view kStyle = R"(body { font-family: sans-serif; margin: 0; background: #f9fafb; color: #111827; }
header { display: flex; align-items: center; gap: 12px; padding: 16px 24px; background: #ffffff;
         border-bottom: 1px solid #e5e7eb; }
h1 { font-size: 20px; margin: 0; }
main { padding: 24px; max-width: 720px; }
li { padding: 4px 0; }
)";

constexpr std::string_view kScript = R"(for (let i = 1; i <= 20; ++i) {
  const li = document.createElement('li');
  li.textContent = 'Item ' + i;
  document.getElementById('items').appendChild(li);
}
addEventListener('load', () => {
  const now = performance.now();
  fetch('/loaded?origin=' + performance.timeOrigin + '&now=' + now, {cache: 'no-store'});
});
)";

constexpr std::string_view kLogo =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 48 48"><circle cx="24" cy="24" r="22" fill="#2563eb"/>)"
    R"(<path d="M14 24h20M24 14v20" stroke="#fff" stroke-width="4"/></svg>)";

struct Client {
    int fd;
    std::string bytes;
    Clock::time_point opened;
};

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::string response(std::string_view status, std::string_view type, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += type;
    out += "\r\nContent-Length: " + std::to_string(body.size());
    out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// The value of `name` in a query string, or nothing.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

TestServer::~TestServer() { stop(); }

std::optional<std::string> TestServer::start(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) return std::string("socket: ") + std::strerror(errno);
    int on = 1;
    (void)::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        std::string error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(listener_);
        listener_ = -1;
        return error;
    }
    thread_ = std::thread([this] { serve(); });
    return std::nullopt;
}

void TestServer::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

void TestServer::reset() {
    std::lock_guard lock(mutex_);
    loaded_.reset();
    requests_.clear();
}

std::optional<LoadReport> TestServer::wait_loaded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    loaded_cv_.wait_for(lock, limit, [this] { return loaded_.has_value(); });
    return loaded_;
}

std::vector<std::string> TestServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestServer::serve() {
    std::vector<Client> clients;
    while (!stopping_) {
        std::vector<pollfd> fds;
        fds.push_back({listener_, POLLIN, 0});
        for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) break;

        if ((fds[0].revents & POLLIN) != 0) {
            for (int i = 0; i < 16 && clients.size() < kMaxClients; ++i) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) break;
                clients.push_back({fd, {}, Clock::now()});
            }
        }
        // Reads what each ready client sent; a complete request is answered
        // and its connection closed.
        std::vector<Client> open;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            bool done = false;
            if (i + 1 < fds.size() && fds[i + 1].fd == c.fd && fds[i + 1].revents != 0) {
                char buffer[4096];
                ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got <= 0) {
                    done = got == 0 || (errno != EAGAIN && errno != EINTR);
                } else {
                    c.bytes.append(buffer, static_cast<std::size_t>(got));
                    if (c.bytes.find("\r\n\r\n") != std::string::npos) {
                        answer(c.fd, c.bytes);
                        done = true;
                    } else if (c.bytes.size() > kMaxRequestBytes) {
                        done = true;
                    }
                }
            }
            if (!done && Clock::now() - c.opened > kClientLimit) done = true;
            if (done) ::close(c.fd);
            else open.push_back(std::move(c));
        }
        clients = std::move(open);
    }
    for (const auto& c : clients) ::close(c.fd);
}

void TestServer::answer(int fd, const std::string& request) {
    auto arrival = Clock::now();
    // "GET /path?query HTTP/1.1"
    std::string_view line(request);
    line = line.substr(0, line.find("\r\n"));
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::string_view target =
        first == std::string_view::npos ? std::string_view() : line.substr(first + 1, second - first - 1);
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : std::string_view();
    {
        std::lock_guard lock(mutex_);
        if (requests_.size() < 1000) requests_.emplace_back(path);
    }

    // A blocking write with a time limit: the answers are small.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{2, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    if (path == "/loaded") {
        LoadReport report;
        report.arrival = arrival;
        report.time_origin_ms = std::strtod(query_value(query, "origin").value_or("0").c_str(), nullptr);
        report.load_ms = std::strtod(query_value(query, "now").value_or("0").c_str(), nullptr);
        send_all(fd, response("204 No Content", "text/plain", ""));
        std::lock_guard lock(mutex_);
        if (!loaded_) {
            loaded_ = report;
            loaded_cv_.notify_all();
        }
        return;
    }
    if (path == "/" || path == "/index.html") send_all(fd, response("200 OK", "text/html; charset=utf-8", kPage));
    else if (path == "/style.css") send_all(fd, response("200 OK", "text/css", kStyle));
    else if (path == "/app.js") send_all(fd, response("200 OK", "text/javascript", kScript));
    else if (path == "/logo.svg") send_all(fd, response("200 OK", "image/svg+xml", kLogo));
    else send_all(fd, response("404 Not Found", "text/plain", "not found"));
}

}  // namespace startup_bench
