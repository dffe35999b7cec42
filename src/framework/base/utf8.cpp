#include "framework/base/utf8.hpp"

namespace framework {

namespace {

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

// The sequence that starts at bytes[i]: its length, and whether it is a
// well-formed character or a maximal invalid subpart.
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence sequence_at(std::string_view bytes, std::size_t i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) return {1, true};
    Lead lead = lead_of(byte);
    if (lead.need == 0) return {1, false};
    // Take continuation bytes while they fit; the first misfit (or the end
    // of the input) ends a maximal invalid subpart, and the misfit is looked
    // at again as the start of what follows.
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
    return {end - i, seen == lead.need};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        Sequence s = sequence_at(bytes, i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

std::string decode_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        Sequence s = sequence_at(bytes, i);
        if (s.valid) out.append(bytes.substr(i, s.length));
        else out += replacement_character;
        i += s.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t code_point) {
    auto c = static_cast<std::uint32_t>(code_point);
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace framework
