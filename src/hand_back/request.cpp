#include "hand_back/request.hpp"

namespace hand_back {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// How many continuation bytes a lead byte asks for, and the range its first
// continuation byte must fall in (which rules out overlong forms,
// surrogates and code points above U+10FFFF). need == 0 marks a byte that
// cannot begin a sequence.
struct Lead {
    int need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
};

Lead lead_of(unsigned char byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return {1};
    if (byte == 0xE0) return {2, 0xA0, 0xBF};
    if (byte == 0xED) return {2, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {2};
    if (byte == 0xF0) return {3, 0x90, 0xBF};
    if (byte == 0xF4) return {3, 0x80, 0x8F};
    if (byte >= 0xF1 && byte <= 0xF3) return {3};
    return {};
}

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

std::string decode_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            out.push_back(bytes[i]);
            ++i;
            continue;
        }
        Lead lead = lead_of(byte);
        if (lead.need == 0) {
            out += replacement_character;
            ++i;
            continue;
        }
        // Take continuation bytes while they fit; the first misfit (or the
        // end of the input) ends a maximal invalid subpart, and the misfit
        // is looked at again as the start of what follows.
        std::size_t end = i + 1;
        int seen = 0;
        while (seen < lead.need && end < bytes.size()) {
            auto next = static_cast<unsigned char>(bytes[end]);
            unsigned char lower = seen == 0 ? lead.lower : 0x80;
            unsigned char upper = seen == 0 ? lead.upper : 0xBF;
            if (next < lower || next > upper) break;
            ++seen;
            ++end;
        }
        if (seen == lead.need) {
            out.append(bytes.substr(i, end - i));
        } else {
            out += replacement_character;
        }
        i = end;
    }
    return out;
}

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
    std::string_view target = rest.substr(0, rest.find(' '));

    constexpr std::string_view prefix = "/signed-in";
    if (method != "GET") return std::nullopt;
    if (target.size() <= prefix.size() || !target.starts_with(prefix) || target[prefix.size()] != '?') {
        return std::nullopt;
    }
    return std::string(target);
}

std::string app_link_url(std::string_view target) { return "http://127.0.0.1" + std::string(target); }

const std::string& accepted_response() {
    static const std::string text = response("200 OK", signed_in_page);
    return text;
}

const std::string& refused_response() {
    static const std::string text = response("404 Not Found", "");
    return text;
}

}  // namespace hand_back
