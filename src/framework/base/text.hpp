// Percent-decoding, shared by the URL parser and the built-in page lookup.
// Standard library only.
#pragma once

#include <string>
#include <string_view>

namespace framework {

// "%XX" becomes the byte XX; a "%" not followed by two hexadecimal digits
// stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace framework
