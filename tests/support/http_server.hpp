// A plain HTTP server on loopback, for pages of an origin other than the
// built-in pages': each path serves a fixed page, and every request's target
// and body are kept for the test to read.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A listening socket on 127.0.0.1, on a port the system picks, open while
// this lives. A program whose application is built once with a server's
// origin in it keeps one for the whole program and serves it from a new
// HttpServer in each case; connections made between cases wait for the
// next server.
class LoopbackListener {
public:
    // Throws std::system_error when it cannot listen.
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string origin() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// Answers every request with "200 OK" and the page set for its path (the
// query left out), an empty one when there is none, and closes the
// connection. Connections are served side by side, so a client that holds
// one open without sending holds up no other. The server's one thread ends,
// and is joined, when the server is destroyed.
class HttpServer {
public:
    using Pages = std::map<std::string, std::string>;
    struct Request {
        std::string target;
        std::string body;
    };

    // On a listener of its own.
    explicit HttpServer(Pages pages = {});
    // On `listener`, which must outlive the server.
    explicit HttpServer(const LoopbackListener& listener, Pages pages = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;
    std::string url(const std::string& path) const { return origin() + path; }

    void page(const std::string& path, std::string html);

    // Every complete request so far, in the order they arrived.
    std::vector<Request> requests();
    std::vector<std::string> targets();
    // Whether a request's target was exactly `target`, query included.
    bool asked_for(const std::string& target);
    // The body of the first request for `path` (its query left out), if any.
    std::optional<std::string> body_of(const std::string& path);

private:
    struct Connection;
    void start();
    void serve();
    // The response once `connection` holds a whole request; nothing before.
    std::optional<std::string> answer(Connection& connection);

    std::optional<LoopbackListener> own_listener_;
    const LoopbackListener& listener_;
    int wake_ = -1;  // an eventfd that tells the thread to end
    std::mutex mutex_;
    Pages pages_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace testing_support
