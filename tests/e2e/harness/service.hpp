// The test service's side of the harness: a test CA and a server certificate
// made with openssl, the hosts file and CA bundle bind-mounted over the
// machine's in this process's private mount namespace, and the HTTPS test
// service on 127.0.0.1:443 that serves what the test sets and records what
// the pages report.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "namespaces.hpp"
#include "process.hpp"

namespace e2e {

// The service's host and a host of another origin on the same server.
inline const std::string service_host = "kestrova.test";
inline const std::string other_host = "other.kestrova.test";
inline const std::string service_root = "https://" + service_host + "/";

struct Certificates {
    std::filesystem::path ca, server_cert, server_key;
};
// A fresh test CA and a certificate for `hosts` signed by it, in `dir`.
Certificates make_certificates(const std::filesystem::path& dir, const std::vector<std::string>& hosts);

// /etc/hosts with `hosts` on 127.0.0.1, and the system CA bundle plus `ca`,
// bind-mounted over the machine's files for as long as it lives.
class HostOverlay {
public:
    HostOverlay(const std::filesystem::path& dir, const std::vector<std::string>& hosts,
                const std::filesystem::path& ca);
    ~HostOverlay();
    HostOverlay(const HostOverlay&) = delete;
    HostOverlay& operator=(const HostOverlay&) = delete;

private:
    std::vector<std::string> mounted_;
};

// One answer of the service.
struct Route {
    std::string path;
    std::string host;  // empty: every host
    int status = 200;
    std::string content_type = "text/html; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int repeat = 1;  // the body is sent this many times over
    double delay = 0;  // seconds before the answer starts
    std::optional<std::size_t> drop_after;  // bytes of body sent before the connection drops
    std::string body_file;  // when set, the body is this file's bytes (binary files)

    static Route page(std::string path, std::string html, std::string host = {});
    static Route redirect(std::string path, std::string location, std::string host = {});
    static Route download(std::string path, std::string file_name, std::string content);
};

// A page of the service: full-page in `service_colour`, with the page helper
// that reports load, heartbeats and pagehide and runs the test's scripts.
std::string service_page(const std::string& title, const std::string& body_html = {});

class TestService {
public:
    static constexpr unsigned char service_colour[3] = {0xff, 0xd4, 0x00};

    TestService(const std::filesystem::path& dir, Certificates certificates,
                std::filesystem::path script_dir);
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    // Starts listening on 127.0.0.1:443; returns once it accepts.
    void start();
    // Stops it: the service is unreachable until started again. What it
    // recorded and the routes stay.
    void stop();
    bool running() { return process_.running(); }

    // Adds a route, replacing one with the same host and path.
    void set_route(const Route& route);

    // {"t": seconds since the epoch, "host": ..., "data": what the page posted}.
    std::vector<nlohmann::json> observations() const;
    // {"t", "method", "host", "path", "headers"} for each request that is not
    // the harness's own, and {"t", "event": "aborted" | "dropped", "host", "path"}.
    std::vector<nlohmann::json> requests() const;

    // An observation record: {"t", "host", "data"}.
    using Match = std::function<bool(const nlohmann::json& record)>;
    // The first observation that matches, waiting up to `timeout`.
    std::optional<nlohmann::json> wait_for_observation(const Match& match, std::chrono::milliseconds timeout) const;
    // The first observation of `event` (load, heartbeat, pagehide, script)
    // posted on `host` (any host when empty) after the wall-clock time `after`.
    std::optional<nlohmann::json> wait_for_event(const std::string& event, std::chrono::milliseconds timeout,
                                                 const std::string& host = service_host, double after = 0) const;
    // The first observation of `event`, posted on any host, whose member
    // `key` is the text `value` (the page's "href", say).
    std::optional<nlohmann::json> wait_for_event_where(const std::string& event, const std::string& key,
                                                       const std::string& value,
                                                       std::chrono::milliseconds timeout) const;
    // The observations of `event` on `host` (any host when empty).
    std::vector<nlohmann::json> events(const std::string& event, const std::string& host = service_host) const;
    // The first record of an event of the service itself ("aborted",
    // "dropped") for `path`, waiting up to `timeout`.
    std::optional<nlohmann::json> wait_for_service_event(const std::string& event, const std::string& path,
                                                         std::chrono::milliseconds timeout) const;

    // Hands a script to the pages that are open now (the body of an async
    // function) and waits for its outcome: {"ok": true, "value": ...} or
    // {"ok": false, "error": "..."}; nothing when no page ran it in time.
    std::optional<nlohmann::json> run_in_page(const std::string& script, std::chrono::milliseconds timeout = 15s);

    std::filesystem::path log_path() const { return dir_ / "service.log"; }

private:
    std::filesystem::path dir_;
    Certificates certificates_;
    std::filesystem::path script_dir_;
    std::vector<Route> routes_;
    int last_script_ = 0;
    Process process_;
};

// Complete lines of a JSON-lines file; a line still being written is left out.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

}  // namespace e2e
