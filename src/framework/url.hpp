// URLs and origins as the URL Standard defines them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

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
    bool special() const;                                 // http, https, ws, wss, ftp, file
    Origin origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

private:
    std::string href_;
    // Offsets into href_ of each component, filled by the parser.
    std::size_t scheme_end_ = 0;   // index of ':'
    std::size_t host_begin_ = 0, host_end_ = 0;
    std::optional<std::uint16_t> port_;
    std::size_t path_begin_ = 0, path_end_ = 0;
    std::optional<std::size_t> query_begin_;     // index after '?'
    std::optional<std::size_t> fragment_begin_;  // index after '#'
    friend struct UrlBuilder;
};

}  // namespace framework
