// Placeholder until the URL parser lands.
#include "framework/url.hpp"
namespace framework {
std::string Origin::serialize() const { return opaque ? "null" : scheme + "://" + host; }
Result<Url> Url::parse(std::string_view, const Url*) { return Error{"not implemented"}; }
std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
std::string_view Url::host() const { return {}; }
std::optional<std::uint16_t> Url::port() const { return port_; }
std::optional<std::uint16_t> Url::port_or_known_default() const { return port_; }
std::string_view Url::path() const { return {}; }
std::optional<std::string_view> Url::query() const { return {}; }
std::optional<std::string_view> Url::fragment() const { return {}; }
bool Url::special() const { return false; }
Origin Url::origin() const { return {}; }
}  // namespace framework
