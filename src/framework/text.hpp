// Text helpers shared by the URL parser, the built-in page lookup and the
// hand-back listener. Standard library only.
#pragma once

#include <string>
#include <string_view>

namespace framework {

// "%XX" becomes the byte XX; a "%" not followed by two hexadecimal digits
// stays as it is.
std::string percent_decode(std::string_view text);

// Decodes `bytes` as UTF-8, putting one U+FFFD in the place of each maximal
// invalid subpart (the Unicode Standard's recommended practice, as the
// WHATWG decoder does). The result is always valid UTF-8.
std::string decode_utf8(std::string_view bytes);

}  // namespace framework
