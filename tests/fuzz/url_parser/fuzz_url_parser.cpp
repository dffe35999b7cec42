// libFuzzer target for the URL parser: whatever the input, a URL that parses
// serialises to ASCII, and parsing that serialisation gives the same URL with
// the same components and origin. The input is parsed alone and against a
// base URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/base/url.hpp"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

void check_round_trip(const framework::Url& url) {
    const std::string& href = url.href();
    for (char c : href) check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
    check(href.starts_with(std::string(url.scheme()) + ":"));

    auto again = framework::Url::parse(href);
    check(again.ok());
    check(again->href() == href);
    check(again->scheme() == url.scheme());
    check(again->username() == url.username());
    check(again->password() == url.password());
    check(again->has_host() == url.has_host());
    check(again->host() == url.host());
    check(again->port() == url.port());
    check(again->path() == url.path());
    check(again->query() == url.query());
    check(again->fragment() == url.fragment());
    check(again->has_opaque_path() == url.has_opaque_path());
    auto origin = url.origin();
    check(origin.serialize() == again->origin().serialize());
    check(origin.opaque || origin == again->origin());
    if (url.special() && url.scheme() != "file") check(url.has_host() && !url.host().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const auto base = framework::Url::parse("https://user:pass@kestrova.example:8443/a/b/c?q=1#f");
    check(base.ok());

    if (auto url = framework::Url::parse(input); url.ok()) check_round_trip(*url);
    if (auto url = framework::Url::parse(input, &*base); url.ok()) check_round_trip(*url);
    return 0;
}
