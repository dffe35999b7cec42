// HTTPS requests of the updater (libcurl): certificate and host-name
// verification always on, https only, redirects followed within https.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/base/result.hpp"

namespace framework::updater {

// How long a request may stall. A request is given up when the connection
// is not made within `connect`, or when fewer than `low_speed_bytes` per
// second arrive over `low_speed_time` (waiting for the answer included); a
// slow download that keeps moving is never cut off.
struct HttpLimits {
    std::chrono::seconds connect{30};
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{60};
};

struct HttpOptions {
    std::string user_agent;
    // The most the body may hold. A longer announced length fails before
    // anything is read, a body that runs past it fails when it does.
    std::uint64_t max_body = 0;
    HttpLimits limits;
    // The CA bundle to trust instead of the system's (tests).
    std::optional<std::filesystem::path> ca_file;
    // Called with each piece of the body received and the total size when
    // the server states it.
    std::function<void(std::size_t piece, std::optional<std::uint64_t> total)> on_piece;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Sets up the HTTP client's libraries (libcurl, and OpenSSL under it) once.
// Not safe while another thread uses them: the updater component calls it
// as it is registered, on the main thread, before any request can start.
Result<void> http_global_init();

// GET `url` with the given Accept header. A transfer in flight is aborted
// once the calling thread's stop is asked. A transport failure is an error
// with the HTTP client's text; any status is a response.
Result<HttpResponse> http_get(const std::string& url, std::string_view accept, const HttpOptions& options);
using HttpGet = std::function<Result<HttpResponse>(const std::string& url, std::string_view accept, const HttpOptions&)>;

// "404 Not Found": the code and its reason phrase.
std::string status_text(long status);

}  // namespace framework::updater
