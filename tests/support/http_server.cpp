#include "http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace testing_support {

namespace {

// Takes errno as it stands, so it must be called before anything that could overwrite it.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

LoopbackListener::LoopbackListener() {
    // The listener is non-blocking so that the accept loop in serve() stops once the backlog is
    // empty instead of stalling the thread.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero so the system picks one; getsockname then reads the chosen port back
    // into `addr`.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // close() may change errno, so the error of the failed call is saved and restored for
        // fail().
        int error = errno;
        ::close(fd_);
        errno = error;
        fail("listening on loopback");
    }
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(fd_); }

std::string LoopbackListener::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// ---- the server ---------------------------------------------------------------------

struct HttpServer::Connection {
    int fd = -1;
    std::string received;
    std::optional<std::string> response;
    std::size_t sent = 0;
    bool done = false;
};

// own_listener_ is declared before listener_, so it is already built when listener_ is bound to
// it.
HttpServer::HttpServer(Pages pages) : own_listener_(std::in_place), listener_(*own_listener_), pages_(std::move(pages)) {
    start();
}

HttpServer::HttpServer(const LoopbackListener& listener, Pages pages) : listener_(listener), pages_(std::move(pages)) {
    start();
}

void HttpServer::start() {
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) fail("eventfd");
    // The thread starts last, once pages_ and wake_ are set, because serve() reads both at once.
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
}

std::string HttpServer::origin() const { return listener_.origin(); }

void HttpServer::page(const std::string& path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(html);
}

std::vector<HttpServer::Request> HttpServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> HttpServer::targets() {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(std::move(r.target));
    return out;
}

bool HttpServer::asked_for(const std::string& target) {
    auto all = targets();
    return std::find(all.begin(), all.end(), target) != all.end();
}

std::optional<std::string> HttpServer::body_of(const std::string& path) {
    for (const auto& r : requests())
        if (r.target.substr(0, r.target.find('?')) == path) return r.body;
    return std::nullopt;
}

// Waits for the blank line ending the head, then for Content-Length bytes after it. Example: "POST
// /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nab" stays unanswered until the third body byte arrives.
std::optional<std::string> HttpServer::answer(Connection& connection) {
    const std::string& data = connection.received;
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    std::string head = data.substr(0, head_end);
    // The head is lowercased only to find the header; "\r\ncontent-length:" is 17 characters, so
    // strtoul starts just after the colon and skips the spaces.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    std::size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    // Counts only the bytes after the blank line, which must reach `length` before the request is
    // whole.
    if (data.size() - (head_end + 4) < length) return std::nullopt;

    Request request;
    // The target is taken from the original data between the first two spaces, so its case is
    // kept.
    const std::size_t start = data.find(' ') + 1;
    request.target = data.substr(start, data.find(' ', start) - start);
    request.body = data.substr(head_end + 4, length);
    std::string body;
    {
        std::lock_guard lock(mutex_);
        // The query is ignored for lookup; a path with no page still gets 200 with an empty body,
        // and the request is recorded either way.
        auto page = pages_.find(request.target.substr(0, request.target.find('?')));
        if (page != pages_.end()) body = page->second;
        requests_.push_back(std::move(request));
    }
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One thread for all connections: it waits on every one of them, the
// listener and the wake-up at once, reads what has come, answers once a
// request is whole and writes what the socket takes.
void HttpServer::serve() {
    std::vector<Connection> connections;
    std::vector<pollfd> watched;
    for (;;) {
        // Rebuilt on every pass because connections change: index 0 is the wake-up, 1 the
        // listener, and connection i is at i + 2.
        watched.assign({{wake_, POLLIN, 0}, {listener_.fd(), POLLIN, 0}});
        // A connection with its response ready waits to write; one without waits to read.
        for (const auto& c : connections) watched.push_back({c.fd, short(c.response ? POLLOUT : POLLIN), 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the wake-up ends the loop before connections are handled.
        if (watched[0].revents) break;

        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            if (!watched[i + 2].revents) continue;
            if (!c.response) {
                char buf[4096];
                // Reads until EAGAIN, since the socket is non-blocking and poll only says
                // something has come.
                for (;;) {
                    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                    if (n > 0) {
                        c.received.append(buf, std::size_t(n));
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
                    c.done = true;  // the client left, or the connection failed
                    break;
                }
                c.response = answer(c);
                if (!c.response) continue;
                // A client that shut down its sending side after a whole request still gets the
                // response, so the done mark from end of input is cleared.
                c.done = false;
            }
            for (;;) {
                if (c.sent == c.response->size()) {
                    c.done = true;
                    break;
                }
                // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE in the test
                // process.
                ssize_t n = ::send(c.fd, c.response->data() + c.sent, c.response->size() - c.sent, MSG_NOSIGNAL);
                if (n > 0) {
                    c.sent += std::size_t(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                // On EAGAIN the connection stays and waits for POLLOUT on the next pass.
                if (n == 0 || errno != EAGAIN) c.done = true;  // the client is gone
                break;
            }
        }
        std::erase_if(connections, [](const Connection& c) {
            if (c.done) ::close(c.fd);
            return c.done;
        });

        // New connections are added only after the pass over `watched`, so the indexes of this
        // pass still match; accept4 runs until the backlog is empty.
        if (watched[1].revents & POLLIN)
            for (int fd; (fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
                connections.emplace_back().fd = fd;
    }
    // Only the connections are closed; the listener may belong to someone else and outlive this
    // server.
    for (const auto& c : connections) ::close(c.fd);
}

}  // namespace testing_support
