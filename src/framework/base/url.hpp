// URLs and origins as the URL Standard defines them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/base/result.hpp"

namespace framework {

struct Origin {
    // Tuple origins have scheme, host and port; every other origin is opaque
    // and equal to no origin, not even itself worked out again.
    bool opaque = true;
    std::string scheme;
    std::string host;  // serialised host: lower-case domain, dotted IPv4, [IPv6]
    std::uint16_t port = 0;

    friend bool operator==(const Origin& a, const Origin& b) {
        return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
    }
    // "https://host[:port]" for a tuple origin, "null" for an opaque one.
    std::string serialize() const;
};

class Url {
public:
    // Parses `input` against an optional base URL.
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);

    const std::string& href() const { return href_; }  // the serialisation
    std::string_view scheme() const;                     // lower case, without ':'
    std::string_view host() const;                       // serialised host, or empty
    std::optional<std::uint16_t> port() const;           // absent when default or none
    std::optional<std::uint16_t> port_or_known_default() const;
    std::string_view path() const;                       // serialised path
    std::optional<std::string_view> query() const;       // without '?'
    std::optional<std::string_view> fragment() const;    // without '#'
    std::string_view username() const;                   // percent-encoded, or empty
    std::string_view password() const;                   // percent-encoded, or empty
    bool has_host() const { return host_.has_value(); }  // false for "mailto:x", true for "file:///x"
    bool has_opaque_path() const { return opaque_path_; }
    bool special() const;                                 // http, https, ws, wss, ftp, file
    Origin origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    std::string href_;
    // The URL record's components, each as it is serialised in href_.
    std::string scheme_, username_, password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;  // absent when none or the scheme's default
    std::string path_;                   // "/a/b", "" for an empty path list, or the opaque path
    bool opaque_path_ = false;
    std::optional<std::string> query_, fragment_;
    friend struct UrlBuilder;
};

}  // namespace framework
