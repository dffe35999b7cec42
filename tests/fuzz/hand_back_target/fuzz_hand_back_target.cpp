// libFuzzer target for what the hand-back listener does with the bytes of a
// request before any window is touched: UTF-8 decoding and picking out the
// accepted request target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/base/utf8.hpp"
#include "hand_back/request.hpp"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

// A strict UTF-8 check written by code points, independent of the decoder's
// byte-range tables.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t cp = length == 1 ? b : b & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::string text = framework::decode_utf8(bytes);
    check(valid_utf8(text));
    // Valid input passes unchanged; every input byte yields at most one U+FFFD.
    if (valid_utf8(bytes)) check(text == bytes);
    check(text.size() <= 3 * bytes.size());

    for (std::string_view request : {std::string_view(text), bytes}) {
        auto target = hand_back::hand_back_target(request);
        if (!target) continue;
        check(target->size() >= 11 && target->starts_with("/signed-in?"));
        check(target->find(' ') == std::string::npos);
        check(target->find('\n') == std::string::npos);
        // The target is the second token of the first line after "GET ".
        check(request.starts_with("GET " + *target));
        check(hand_back::app_link_url(*target) == "http://127.0.0.1" + *target);
    }
    return 0;
}
