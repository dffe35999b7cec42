// The URL scheme through which the framework serves the built-in pages.
// Everything that needs the scheme's name asks here.
#pragma once

#include <string_view>

#include "framework/base/url.hpp"

namespace framework {

inline constexpr std::string_view built_in_page_scheme = "kestrova";

// True for an address served through the built-in page scheme.
inline bool is_built_in_page(const Url& url) { return url.scheme() == built_in_page_scheme; }

}  // namespace framework
