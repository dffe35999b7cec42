// The updater's HTTP client, on libcurl.
#include "framework/updater/download.hpp"

#include <curl/curl.h>

#include <memory>
#include <stop_token>

#include "framework/base/tasks.hpp"

namespace framework::updater {
namespace {

// State of one http_get call, living on its stack and handed to libcurl as user data for both
// callbacks; total is the announced length when known, total_known makes the length be asked only
// once, at the first piece.
struct Transfer {
    const HttpOptions* options;
    HttpResponse* response;
    std::optional<std::uint64_t> total;
    bool total_known = false;
    CURL* curl;
    std::stop_token stop;
    std::string failure;  // why the body callback ended the transfer
};

// Called by libcurl at least once a second while a transfer runs, waits
// included: a non-zero answer aborts the transfer once a stop is asked.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// Answering anything but n ends the transfer; nothing may be thrown through
// libcurl's C frames.
std::size_t take_body(Transfer* t, const char* data, std::size_t n) {
    // With the default max_body of 0, any non-empty piece fails, since 0 + n > 0.
    const std::uint64_t limit = t->options->max_body;
    if (!t->total_known) {
        t->total_known = true;
        // Stays -1 when the server states no length; then total stays empty and no reserve is
        // done.
        curl_off_t length = -1;
        if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
            t->total = static_cast<std::uint64_t>(length);
            // E.g. limit 1000 and an announced 1500: the first piece is refused before anything is
            // appended.
            if (*t->total > limit) {
                t->failure = "the server announced " + std::to_string(*t->total) + " bytes, more than the " +
                             std::to_string(limit) + " bytes allowed";
                return 0;
            }
            // One buffer of the stated size, not a series of ever larger copies.
            t->response->body.reserve(static_cast<std::size_t>(*t->total));
        }
    }
    // E.g. limit 1000, 900 bytes held, a piece of 200: 1100 > 1000 fails, and the body keeps its
    // 900 bytes.
    if (t->response->body.size() + n > limit) {
        t->failure = "the answer ran past the " + std::to_string(limit) + " bytes allowed";
        return 0;
    }
    t->response->body.append(data, n);
    // Called after the append, with this piece's size, not the running total.
    if (t->options->on_piece) t->options->on_piece(n, t->total);
    return n;
}

// libcurl hands size * count bytes; an exception becomes failure text and a 0 answer, which
// libcurl reports as a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        return take_body(t, data, size * count);
    } catch (const std::bad_alloc&) {
        // The size shown is the announced total when known, else what was held when memory ran
        // out.
        t->failure = "not enough memory for the answer (" + std::to_string(t->total.value_or(t->response->body.size())) +
                     " bytes)";
    } catch (const std::exception& e) {
        t->failure = e.what();
    } catch (...) {
        t->failure = "the answer could not be taken";
    }
    return 0;
}

}  // namespace

Result<void> http_global_init() {
    // The static makes curl_global_init run only on the first call; its code is kept, so a failed
    // set-up is never retried and every later call returns the same error.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return Error{std::string("the HTTP client could not be set up: ") + curl_easy_strerror(code)};
    return success();
}

Result<HttpResponse> http_get(const std::string& url, std::string_view accept, const HttpOptions& options) {
    // Called again so that a request works even without the component's registration; after the
    // first call it only reads the kept code.
    if (auto ready = http_global_init(); !ready) return Error{"error sending request for url (" + url + "): " + ready.error().message};
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error{"error sending request for url (" + url + "): the HTTP client could not be set up"};
    HttpResponse response;
    // framework::stop_token() is read on the calling thread, whose stop on_progress polls.
    Transfer transfer{&options, &response, std::nullopt, false, curl.get(), framework::stop_token(), {}};
    std::string accept_header = "Accept: " + std::string(accept);
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, accept_header.c_str()), curl_slist_free_all);
    // Zeroed so that error[0] shows at the end whether libcurl wrote a message.
    char error[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    // Both the first request and every redirect must be https, with at most 10 redirects.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.limits.connect.count()));
    // With the default limits, under 1 byte a second for 60 seconds ends the transfer.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.limits.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.limits.low_speed_time.count()));
    // No signals for timeouts, as needed when transfers run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    // Without this, libcurl never calls on_progress, and a stop could not abort the transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = curl_easy_perform(c);
    // The order matters: a callback abort counts as the app ending only when a stop was asked, and
    // a write error carries take_body's reason only when it set one; everything else uses
    // libcurl's message.
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stop.stop_requested())
        return Error{"error sending request for url (" + url + "): the application is ending"};
    if (code == CURLE_WRITE_ERROR && !transfer.failure.empty())
        return Error{"error sending request for url (" + url + "): " + transfer.failure};
    if (code != CURLE_OK) {
        std::string detail = error[0] ? error : curl_easy_strerror(code);
        return Error{"error sending request for url (" + url + "): " + detail};
    }
    // Read only after a finished transfer; any status, 404 included, is a response for the caller
    // to judge.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

std::string status_text(long status) {
    static const std::pair<long, const char*> phrases[] = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // A linear search of the table: 404 gives "404 Not Found", 499 gives "499 <unknown status
    // code>".
    for (auto [code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + phrase;
    return std::to_string(status) + " <unknown status code>";
}

}  // namespace framework::updater
