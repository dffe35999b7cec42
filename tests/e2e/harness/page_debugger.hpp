// Script in the app's built-in pages, through the web engine's own remote
// debugging server. The service's pages load the page helper and run the test's
// scripts through the test service; the built-in pages (the offline page,
// the meeting toast) load nothing of the harness. WebKitGTK serves its
// remote debugging server over HTTP and WebSocket when the process runs with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>: the harness sets that in the
// app's environment (inside the test's private network namespace, so the
// port is the test's alone) and speaks the debugging protocol to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace e2e {

class PageDebugger {
public:
    explicit PageDebugger(std::uint16_t port = 9226) : port_(port) {}
    ~PageDebugger();
    PageDebugger(const PageDebugger&) = delete;
    PageDebugger& operator=(const PageDebugger&) = delete;

    // What the app's environment needs for the engine to serve remote debugging.
    Environment env() const;

    // A page the engine offers for debugging.
    struct Target {
        std::string url;
        std::string socket_path;  // the WebSocket path that debugs it
    };
    // The pages offered now; none when the engine does not answer (yet).
    std::vector<Target> targets() const;

    // Waits up to `timeout` for a page whose URL starts with `url_prefix` and
    // connects to it. False, with the reason in last_error(), when none came.
    bool attach(const std::string& url_prefix, std::chrono::milliseconds timeout);

    // Runs `script` in the attached page as the body of an async function
    // and waits for it to settle: {"ok": true, "value": ...} or
    // {"ok": false, "error": "..."}, as TestService::run_in_page answers.
    // Nothing when the page did not answer in time.
    std::optional<nlohmann::json> run(const std::string& script, std::chrono::milliseconds timeout = 15s);

    const std::string& last_error() const { return error_; }

private:
    // Evaluates `expression` in the page; answers its JSON value.
    std::optional<nlohmann::json> evaluate(const std::string& expression, Clock::time_point deadline);
    bool send_text(const std::string& text);
    // The next text message of the connection, waiting until `deadline`.
    std::optional<std::string> receive(Clock::time_point deadline);
    // Keeps the page's inner target id current from the engine's events.
    void note_event(const nlohmann::json& message);
    void disconnect();

    std::uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
    std::string target_;  // the page's inner target, to which evaluations go
    int next_id_ = 0;
    int next_run_ = 0;
    std::string error_;
};

}  // namespace e2e
