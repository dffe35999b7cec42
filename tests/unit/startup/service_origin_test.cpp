// Which service-origin settings the app takes, and what it says about the
// ones it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/internal.hpp"

namespace {

struct OriginCase {
    const char* name;
    std::string setting;
    std::optional<std::string> root;  // the root URL taken, or nothing: refused
    std::string reason;               // part of the refusal's message
};

void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

std::vector<OriginCase> origin_cases() {
    return {
        {"bare_origin", "https://kestrova.example", "https://kestrova.example/", ""},
        {"subdomain", "https://notes.example.com", "https://notes.example.com/", ""},
        {"upper_case_host", "https://Notes.EXAMPLE.com", "https://notes.example.com/", ""},
        {"upper_case_scheme", "HTTPS://kestrova.example", "https://kestrova.example/", ""},
        {"default_port_named", "https://kestrova.example:443", "https://kestrova.example/", ""},
        {"ipv4_host", "https://127.0.0.1", "https://127.0.0.1/", ""},
        {"ipv6_host", "https://[::1]", "https://[::1]/", ""},
        {"trailing_slash", "https://kestrova.example/", std::nullopt, "ends with a slash"},
        {"trailing_backslash", "https://kestrova.example\\", std::nullopt, "ends with a slash"},
        {"path", "https://kestrova.example/app", std::nullopt, "has a path"},
        {"path_with_slash", "https://kestrova.example/app/", std::nullopt, "has a path"},
        {"double_slash", "https://kestrova.example//", std::nullopt, "has a path"},
        {"query", "https://kestrova.example?x=1", std::nullopt, "has a query"},
        {"empty_query", "https://kestrova.example?", std::nullopt, "has a query"},
        {"fragment", "https://kestrova.example#top", std::nullopt, "has a fragment"},
        {"empty_fragment", "https://kestrova.example#", std::nullopt, "has a fragment"},
        {"user", "https://me@kestrova.example", std::nullopt, "user information"},
        {"user_and_password", "https://me:secret@kestrova.example", std::nullopt, "user information"},
        {"other_port", "https://kestrova.example:8443", std::nullopt, "port 8443"},
        {"http", "http://kestrova.example", std::nullopt, "scheme is http"},
        {"ftp", "ftp://kestrova.example", std::nullopt, "scheme is ftp"},
        {"not_special", "kestrova://app", std::nullopt, "scheme is kestrova"},
        {"trailing_space", "https://kestrova.example ", std::nullopt, "white space"},
        {"space_in_host", "https://kestrova .example", std::nullopt, "does not parse"},
        {"no_host", "https://", std::nullopt, "does not parse"},
        {"empty", "", std::nullopt, "does not parse"},
        {"just_a_host", "kestrova.example", std::nullopt, "does not parse"},
    };
}

class ServiceOrigin : public testing::TestWithParam<OriginCase> {};

TEST_P(ServiceOrigin, TakesOnlyABareHttpsOriginAndSaysWhatIsWrong) {
    const auto& c = GetParam();
    auto root = kestrova::service_root(c.setting);
    if (c.root) {
        ASSERT_TRUE(root) << root.error().message;
        EXPECT_EQ(root->href(), *c.root);
        return;
    }
    ASSERT_FALSE(root) << "taken as " << root->href();
    const std::string& message = root.error().message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceOrigin, testing::ValuesIn(origin_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceOrigin, ARefusalStaysOneLineWhateverTheSettingHolds) {
    auto root = kestrova::service_root("https://kestrova.example/\nsecond line\r");
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message.find_first_of("\r\n"), std::string::npos) << root.error().message;
}

}  // namespace
