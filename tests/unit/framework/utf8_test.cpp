// UTF-8: decoding puts one U+FFFD in the place of each maximal invalid
// subpart and passes valid text unchanged; validation agrees with decoding;
// encoding writes the shortest form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/base/utf8.hpp"

namespace {

// Adjacent string literals join with this macro, so an expected text can be written as a run of
// replacement characters; the append test confirms these are the bytes that encoding 0xFFFD
// produces.
#define FFFD "\xEF\xBF\xBD"

// One decoding case: `bytes` is the input, `text` the expected output, and `name` labels any
// failure.
struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string text;
};

// Each invalid case counts one replacement per maximal subpart. For example, "\xE2\x82 x" gives a
// single U+FFFD because the two bytes form a truncated prefix that the space ends. The overlong
// "\xC0\xAF" gives two, because C0 never begins a sequence and so each byte is its own subpart.
TEST(DecodeUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
    const std::vector<DecodeCase> cases = {
        {"empty", "", ""},
        {"ascii with a NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"valid of every length", "Zo\xC3\xAB \xE2\x9C\x93 \xF0\x9F\x98\x80",
         "Zo\xC3\xAB \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"edges of the valid ranges",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"lone continuation bytes", "a\x80\xBF" "b", "a" FFFD FFFD "b"},
        {"bytes that never begin a sequence", "\xC0\xC1\xF5\xFF", FFFD FFFD FFFD FFFD},
        {"overlong two-byte form", "\xC0\xAF", FFFD FFFD},
        {"overlong three-byte form", "\xE0\x80\xAF", FFFD FFFD FFFD},
        {"overlong four-byte form", "\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD},
        {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
        {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        {"truncated three-byte sequence before ASCII", "\xE2\x82 x", FFFD " x"},
        {"truncated four-byte sequence at the end", "ok\xF0\x9F\x98", "ok" FFFD},
        {"truncated sequence before a valid one", "\xC2\xC2\xA9", FFFD "\xC2\xA9"},
        {"truncated lead at the very end", "a\xE2", "a" FFFD},
        {"the Unicode Standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(framework::decode_utf8(c.bytes), c.text) << c.name;
        // Valid exactly when decoding changes nothing.
        EXPECT_EQ(framework::is_valid_utf8(c.bytes), c.bytes == c.text) << c.name;
    }
}

// Each code point sits at the edge of an encoded-length class or next to the surrogate gap, so a
// longer-than-needed encoding at any boundary would fail.
TEST(AppendUtf8, WritesTheShortestFormAtEachLengthBoundary) {
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {U'\0', std::string(1, '\0')}, {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},            {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},       {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},      {0xFFFD, FFFD},
        {0x10000, "\xF0\x90\x80\x80"}, {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& [code_point, bytes] : cases) {
        // Starting from a non-empty string shows the bytes are appended after what is already
        // there rather than assigned.
        std::string out = "x";
        framework::append_utf8(out, code_point);
        // The code point is printed in hex to label a failing case.
        EXPECT_EQ(out, "x" + bytes) << std::hex << std::uint32_t(code_point);
        EXPECT_TRUE(framework::is_valid_utf8(out));
    }
}

}  // namespace
