// Percent-decoding: "%XX" becomes one byte, anything else stays as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/base/text.hpp"

namespace {

TEST(PercentDecode, DecodesOnlyAPercentSignWithTwoHexDigits) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain", "plain"},
        {"%41%62", "Ab"},
        {"%e2%9C%93", "\xE2\x9C\x93"},
        {"%00", std::string(1, '\0')},
        {"%ff%FF", "\xFF\xFF"},
        {"%", "%"},
        {"%4", "%4"},
        {"a%4", "a%4"},
        {"%zz%4g", "%zz%4g"},
        {"%%41", "%A"},
        {"%2541", "%41"},  // decoded once, not again
        {"100%", "100%"},
    };
    for (const auto& [input, output] : cases) EXPECT_EQ(framework::percent_decode(input), output) << input;
}

}  // namespace
