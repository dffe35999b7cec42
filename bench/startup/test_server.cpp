/*
 * Serves a fixed test page over HTTPS on a loopback port and records when the page reports its
 * load event. `start` loads the certificate into a TLS context, binds the listener and starts a
 * thread that runs `serve`, which polls the listener and every open client. `advance` takes each
 * ready client through the handshake and reads until a blank line, then `answer` records the path,
 * writes one response and closes the session. A request to /loaded becomes the run's `LoadReport`,
 * which wakes `wait_loaded`. The report, the path list and the handshake failures are shared with
 * the caller's thread under `mutex_`, and `reset` clears them between runs.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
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

// When 64 clients are open, no more are accepted; further connections wait in the listen backlog
// until a slot frees.
constexpr std::size_t kMaxClients = 64;
// A client that sends more than 16 KiB without the blank line that ends the headers is closed
// without an answer.
constexpr std::size_t kMaxRequestBytes = 16 * 1024;
// Counted from accept: a client not done 10 s later is closed by `serve`, even if it is never
// ready again.
constexpr auto kClientLimit = std::chrono::seconds(10);
// The poll timeout, so `stopping_` and the client time limit are checked at least every 50 ms,
// even when no socket is active.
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

// The load handler sends performance.timeOrigin and performance.now() as the query of /loaded,
// which `answer` parses into a `LoadReport`; no-store keeps the request from being served from a
// cache.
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

// Loops because a write may take only part of the bytes. A write that returns zero or less ends
// the loop, and the rest is dropped.
void send_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        int sent = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The text of the oldest error in this thread's OpenSSL queue, which it
// empties.
std::string tls_error_text() {
    // `ERR_get_error` returns 0 when the queue is empty, and then the text stays "unknown error".
    unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    // Empties the rest of the queue, so stale entries are not read by a later `SSL_get_error` on
    // this thread.
    ERR_clear_error();
    return text;
}

// Content-Length is the body size: "not found" gives 9, and the empty body of /loaded gives 0.
// Connection: close matches the one answer each connection gets.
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
    // Example: for "origin=5&now=7" and "now", the pair "origin=5" does not match, the prefix up
    // to the '&' is dropped, and "now=7" gives "7". Pairs without '=' are skipped, the first match
    // wins, and values are not percent-decoded.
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

// One connection: its descriptor (non-blocking until the answer) and its
// TLS session.
struct TestServer::Client {
    // Owned together with `ssl`: both are released by `close_client` in `serve`.
    int fd = -1;
    SSL* ssl = nullptr;
    // Decrypted request bytes gathered over several calls to `advance` until the headers end.
    std::string bytes;
    // The accept time that `kClientLimit` is measured from.
    Clock::time_point opened;
    bool wants_write = false;  // the handshake waits for room to write, not for bytes
};

// Joins the serving thread before members are destroyed, since a joinable `std::thread` must not
// be destroyed.
TestServer::~TestServer() { stop(); }

std::optional<std::string> TestServer::start(std::uint16_t port, const std::filesystem::path& certificate,
                                             const std::filesystem::path& key) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_) return "cannot make a TLS context: " + tls_error_text();
    // TLS versions older than 1.2 are refused at the handshake.
    SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION);
    // On any of the three failures, the context is freed and set to null, so a later `stop` does
    // not free it a second time.
    if (SSL_CTX_use_certificate_chain_file(tls_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls_) != 1) {
        std::string error = "cannot use the certificate " + certificate.string() + ": " + tls_error_text();
        SSL_CTX_free(tls_);
        tls_ = nullptr;
        return error;
    }
    // Non-blocking, so the accept loop in `serve` ends when the queue is empty instead of waiting.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) return std::string("socket: ") + std::strerror(errno);
    // SO_REUSEADDR lets a new run bind the port while connections from the last run are still in
    // TIME_WAIT.
    int on = 1;
    (void)::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // On failure, only the listener is undone; `tls_` stays and is freed by `stop`.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        std::string error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(listener_);
        listener_ = -1;
        return error;
    }
    // Started last, once the listener and the context are ready, because `serve` uses both without
    // the lock.
    thread_ = std::thread([this] { serve(); });
    return std::nullopt;
}

void TestServer::stop() {
    // `serve` sees the flag within `kPollMs`. It is joined before the listener is closed and the
    // context freed, because it still uses them. Calling this a second time, as the destructor
    // does, finds nothing left to release.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    if (tls_) SSL_CTX_free(tls_);
    tls_ = nullptr;
}

void TestServer::reset() {
    std::lock_guard lock(mutex_);
    loaded_.reset();
    requests_.clear();
    tls_failures_.clear();
}

// The predicate returns at once if a report already arrived. On timeout the result is empty.
std::optional<LoadReport> TestServer::wait_loaded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    loaded_cv_.wait_for(lock, limit, [this] { return loaded_.has_value(); });
    return loaded_;
}

std::vector<std::string> TestServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> TestServer::tls_failures() {
    std::lock_guard lock(mutex_);
    return tls_failures_;
}

// Each pass rebuilds the poll array: `fds[0]` is the listener and `fds[i + 1]` is `clients[i]`.
void TestServer::serve() {
    std::vector<Client> clients;
    auto close_client = [](Client& c) {
        SSL_free(c.ssl);
        ::close(c.fd);
    };
    while (!stopping_) {
        std::vector<pollfd> fds;
        fds.push_back({listener_, POLLIN, 0});
        for (const auto& c : clients) fds.push_back({c.fd, static_cast<short>(c.wants_write ? POLLOUT : POLLIN), 0});
        // After EINTR the pass goes on with no client ready. Any other poll error ends the loop,
        // and the clients are closed below.
        if (::poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) break;

        // Clients accepted now are tried at once: their hello may be there.
        std::size_t polled = clients.size();
        // At most 16 accepts per pass, so a burst of connections does not delay clients that are
        // already open.
        if ((fds[0].revents & POLLIN) != 0) {
            for (int i = 0; i < 16 && clients.size() < kMaxClients; ++i) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                // A connection that cannot get a session is closed and its errors cleared, and the
                // loop tries the next one.
                SSL* ssl = SSL_new(tls_);
                if (!ssl || SSL_set_fd(ssl, fd) != 1) {
                    SSL_free(ssl);
                    ::close(fd);
                    ERR_clear_error();
                    continue;
                }
                SSL_set_accept_state(ssl);
                // Appended at an index of `polled` or more, so it is tried in this pass without
                // having been polled.
                clients.push_back({fd, ssl, {}, Clock::now(), false});
            }
        }
        // Each ready client is taken as far as it goes; a complete request
        // is answered and its connection closed.
        std::vector<Client> open;
        // A client not ready this pass is only checked against the time limit. Kept clients go
        // into `open` in order, so their positions match the next pass's `fds`.
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            // An error or hang-up in `revents` also counts as ready, so that `advance` sees the
            // failure and closes the client.
            bool ready = i >= polled || fds[i + 1].revents != 0;
            bool done = ready && advance(c);
            if (!done && Clock::now() - c.opened > kClientLimit) done = true;
            if (done) close_client(c);
            else open.push_back(std::move(c));
        }
        clients = std::move(open);
    }
    for (auto& c : clients) close_client(c);
}

bool TestServer::advance(Client& c) {
    // What the last call wants: more bytes, room to write, or nothing more
    // from this connection (it failed or the client closed it).
    auto wants_more = [&](int result, bool handshake) {
        // Returns true when OpenSSL only waits for I/O. It also records the direction, so the next
        // poll waits for POLLOUT or POLLIN.
        int error = SSL_get_error(c.ssl, result);
        c.wants_write = error == SSL_ERROR_WANT_WRITE;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
        // Only protocol errors during the handshake are kept, at most 8 of them, such as a client
        // rejecting the certificate.
        if (handshake && error == SSL_ERROR_SSL) {
            std::string why = tls_error_text();
            std::lock_guard lock(mutex_);
            if (tls_failures_.size() < 8) tls_failures_.push_back(std::move(why));
        }
        ERR_clear_error();
        return false;
    };
    if (!SSL_is_init_finished(c.ssl)) {
        int result = SSL_do_handshake(c.ssl);
        // `SSL_do_handshake` returns 1 when the handshake is complete. Otherwise the client is
        // done unless it is only waiting for I/O.
        if (result != 1) return !wants_more(result, true);
    }
    // Reads until OpenSSL wants more, because records that OpenSSL has already decrypted do not
    // make the descriptor readable for poll.
    for (;;) {
        char buffer[4096];
        int got = SSL_read(c.ssl, buffer, sizeof buffer);
        if (got <= 0) return !wants_more(got, false);
        c.bytes.append(buffer, static_cast<std::size_t>(got));
        // Any body after the headers is ignored; the answer depends only on the request line.
        if (c.bytes.find("\r\n\r\n") != std::string::npos) {
            answer(c);
            return true;
        }
        if (c.bytes.size() > kMaxRequestBytes) return true;
    }
}

void TestServer::answer(Client& client) {
    // Taken before parsing and locking, as the arrival time of a /loaded report.
    auto arrival = Clock::now();
    // "GET /path?query HTTP/1.1"
    std::string_view line(client.bytes);
    // Example: for "GET /loaded?origin=5&now=7 HTTP/1.1", first is 3 and second is 26, which gives
    // the target "/loaded?origin=5&now=7", the path "/loaded" and the query "origin=5&now=7". A
    // line without a space gives an empty path, which gets the 404.
    line = line.substr(0, line.find("\r\n"));
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::string_view target =
        first == std::string_view::npos ? std::string_view() : line.substr(first + 1, second - first - 1);
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : std::string_view();
    {
        std::lock_guard lock(mutex_);
        // At most 1000 paths are kept per run.
        if (requests_.size() < 1000) requests_.emplace_back(path);
    }

    // Blocking writes with a time limit: the answers are small. The close
    // notification goes after the answer.
    const int fd = client.fd;
    SSL* const ssl = client.ssl;
    // Writes now block for at most 2 s, so a slow client holds the serving thread no longer than
    // that per write.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval limit{2, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Its destructor runs on every return from `answer`, after the response is written, and sends
    // the TLS close notification.
    struct CloseNotify {
        SSL* ssl;
        ~CloseNotify() {
            (void)SSL_shutdown(ssl);
            ERR_clear_error();
        }
    } close_notify{ssl};

    // A missing origin or now becomes "0", which gives 0.0. The 204 is written before the report
    // is recorded. Only the first report after `reset` is kept, and `notify_all` wakes
    // `wait_loaded`.
    if (path == "/loaded") {
        LoadReport report;
        report.arrival = arrival;
        report.time_origin_ms = std::strtod(query_value(query, "origin").value_or("0").c_str(), nullptr);
        report.load_ms = std::strtod(query_value(query, "now").value_or("0").c_str(), nullptr);
        send_all(ssl, response("204 No Content", "text/plain", ""));
        std::lock_guard lock(mutex_);
        if (!loaded_) {
            loaded_ = report;
            loaded_cv_.notify_all();
        }
        return;
    }
    // Any path not listed here gets a 404 with the body "not found".
    if (path == "/" || path == "/index.html") send_all(ssl, response("200 OK", "text/html; charset=utf-8", kPage));
    else if (path == "/style.css") send_all(ssl, response("200 OK", "text/css", kStyle));
    else if (path == "/app.js") send_all(ssl, response("200 OK", "text/javascript", kScript));
    else if (path == "/logo.svg") send_all(ssl, response("200 OK", "image/svg+xml", kLogo));
    else send_all(ssl, response("404 Not Found", "text/plain", "not found"));
}

}  // namespace startup_bench
