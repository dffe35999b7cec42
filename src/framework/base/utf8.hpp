// UTF-8: validation, decoding with replacement, and encoding of one code
// point. Standard library only.
#pragma once

#include <string>
#include <string_view>

namespace framework {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, putting one U+FFFD in the place of each maximal
// invalid subpart (the Unicode Standard's recommended practice, as the
// WHATWG decoder does). The result is always valid UTF-8, and valid input
// comes back unchanged.
std::string decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point`, which must be a Unicode scalar
// value (at most U+10FFFF and not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace framework
