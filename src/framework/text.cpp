#include "framework/text.hpp"

namespace framework {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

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

}  // namespace framework
