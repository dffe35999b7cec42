// A tiny HTTPS server on a loopback port that serves the test page of the
// start-up benchmark and notes when the page reports its load event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace startup_bench {

struct LoadReport {
    std::chrono::steady_clock::time_point arrival;  // when the /loaded request arrived
    double time_origin_ms = 0;                      // the page's performance.timeOrigin (ms since the epoch)
    double load_ms = 0;                             // performance.now() in the load handler
};

class TestServer {
public:
    TestServer() = default;
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer();

    // Listens on 127.0.0.1:port and serves HTTPS with the certificate chain
    // and key in the given PEM files, on a thread of its own. Returns an
    // error message, or nothing when it listens.
    std::optional<std::string> start(std::uint16_t port, const std::filesystem::path& certificate,
                                     const std::filesystem::path& key);
    void stop();

    // Forgets the previous run's report, requests and TLS failures.
    void reset();
    // Waits at most `limit` for the page's load report of this run.
    std::optional<LoadReport> wait_loaded(std::chrono::milliseconds limit);
    // The paths requested since the last reset, in order.
    std::vector<std::string> requests();
    // Why TLS handshakes failed since the last reset (a client that does not
    // trust the certificate, say), at most a few.
    std::vector<std::string> tls_failures();

private:
    struct Client;
    void serve();
    // Takes a client's handshake and request as far as what has arrived
    // allows; true when its connection is done with.
    bool advance(Client& client);
    void answer(Client& client);

    int listener_ = -1;
    ssl_ctx_st* tls_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable loaded_cv_;
    std::optional<LoadReport> loaded_;
    std::vector<std::string> requests_;
    std::vector<std::string> tls_failures_;
};

}  // namespace startup_bench
