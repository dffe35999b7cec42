/*
 * Picks the accepted return out of raw request text and builds the listener's two answers, with no
 * sockets involved. hand_back_target reads only the first line, splits off the method and the
 * target at spaces, and accepts only a GET whose target starts with "/signed-in?". app_link_url
 * puts the loopback origin in front of that target. Each answer is built once, on first use, and
 * handed out by reference.
 */
#include "hand_back/request.hpp"

namespace hand_back {

namespace {

// Every answer closes the connection, forbids caching and sends no referrer; Content-Length is the
// body's byte count, so the empty 404 body gives "Content-Length: 0".
std::string response(std::string_view status, std::string_view body) {
    std::string out;
    out += "HTTP/1.1 ";
    out += status;
    out += "\r\n";
    out += "Content-Type: text/html; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "Referrer-Policy: no-referrer\r\n";
    out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    return out;
}

constexpr std::string_view signed_in_page =
    "<!doctype html><html lang=\"en\"><head>"
    "<meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Kestrova</title>"
    "<style>"
    "body{margin:0;min-height:100vh;box-sizing:border-box;display:flex;align-items:center;"
    "justify-content:center;padding:24px;background:#f8fafc;color:#0f172a;"
    "font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,sans-serif;text-align:center}"
    "h1{font-size:1.25rem;margin:0 0 8px}"
    "p{margin:0;color:#475569}"
    "</style></head>"
    "<body><main><h1>You're signed in to the Kestrova app</h1><p>You can close this tab.</p></main></body></html>";

}  // namespace

// Trace: "GET /signed-in?code=x HTTP/1.1\r\nHost: ..." gives line "GET /signed-in?code=x
// HTTP/1.1", method "GET" and target "/signed-in?code=x". With no newline, the whole request is
// taken as the first line.
std::optional<std::string> hand_back_target(std::string_view request) {
    if (request.empty()) return std::nullopt;

    std::string_view line = request;
    if (auto lf = request.find('\n'); lf != std::string_view::npos) {
        line = request.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }

    auto first_space = line.find(' ');
    if (first_space == std::string_view::npos) return std::nullopt;
    std::string_view method = line.substr(0, first_space);
    std::string_view rest = line.substr(first_space + 1);
    // When there is no second space, find returns npos and substr keeps the rest, so "GET
    // /signed-in?a" with no version still yields a target.
    std::string_view target = rest.substr(0, rest.find(' '));

    constexpr std::string_view prefix = "/signed-in";
    if (method != "GET") return std::nullopt;
    // The length check keeps target[prefix.size()] in range. "/signed-in" and "/signed-in/x" are
    // refused, while "/signed-in?" with nothing after it is accepted.
    if (target.size() <= prefix.size() || !target.starts_with(prefix) || target[prefix.size()] != '?') {
        return std::nullopt;
    }
    return std::string(target);
}

std::string app_link_url(std::string_view target) { return "http://127.0.0.1" + std::string(target); }

const std::string& accepted_response() {
    // Function-local static, so it is built once on the first call and initialised safely even
    // when several threads call at the same time.
    static const std::string text = response("200 OK", signed_in_page);
    return text;
}

const std::string& refused_response() {
    static const std::string text = response("404 Not Found", "");
    return text;
}

}  // namespace hand_back
