// JSON string literals written into scripts and files: only what JSON
// requires is escaped, and every literal reads back as the text it came from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "framework/base/json.hpp"

namespace {

struct LiteralCase {
    const char* name;
    std::string text;
    std::string literal;
};

TEST(JsonLiteral, EscapesQuotesBackslashesAndControlCharactersOnly) {
    const std::vector<LiteralCase> cases = {
        {"empty", "", R"("")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other controls in lower-case hex", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"slash, DEL and non-ASCII unchanged", "/\x7f\xC3\xAB\xE2\x80\xA8", "\"/\x7f\xC3\xAB\xE2\x80\xA8\""},
        {"a closing script tag unchanged", "</script>", R"("</script>")"},
    };
    for (const auto& c : cases) {
        std::string literal = framework::json::string_literal(c.text);
        EXPECT_EQ(literal, c.literal) << c.name;
        EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), c.text) << c.name;
    }
}

TEST(JsonLiteral, CompactObjectKeepsMemberOrderAndEscapesKeys) {
    // Members stay in the given order with no sorting, and a repeated key is written twice rather
    // than merged. An empty list gives "{}".
    std::string object = framework::json::compact_object({{"b", "1"}, {"a\"", "x\ny"}, {"b", ""}});
    EXPECT_EQ(object, R"({"b":"1","a\"":"x\ny","b":""})");
    EXPECT_EQ(framework::json::compact_object({}), "{}");
}

}  // namespace
