// The values that kestrova-gen compiles into a build, checked on a variant
// whose deployment settings hold quotes, backslashes and non-ASCII text.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "framework/base/json.hpp"
#include "lib/generated.hpp"
#include "lib/pages.hpp"

namespace {

namespace generated = kestrova::generated;

// The ORIGIN given to this variant in CMakeLists.txt.
const std::string odd_origin = "https://odd.test/\"q\\'\xC3\xBC";

TEST(GeneratedValues, DeploymentSettingsArriveByteForByte) {
    EXPECT_EQ(generated::service_origin, odd_origin);
    EXPECT_EQ(generated::updater_endpoint, odd_origin + "/desktop/latest.json");
    EXPECT_EQ(generated::main_window.url, odd_origin + "/");
    EXPECT_EQ(generated::updater_pubkey, "test\"key\\");
}

TEST(GeneratedValues, OfflinePageReturnsToTheOrigin) {
    auto page = kestrova::builtin_page_source().lookup("/index.html");
    ASSERT_TRUE(page.has_value());
    std::string expected = "const APP = " + framework::json::string_literal(odd_origin + "/") + ";";
    EXPECT_NE(page->find(expected), std::string::npos) << expected;
    EXPECT_EQ(page->find("__KESTROVA_APP_URL__"), std::string::npos);
}

TEST(GeneratedValues, BothPagesExpand) {
    framework::PageSource source = kestrova::builtin_page_source();
    EXPECT_EQ(source.list(), (std::vector<std::string>{"/index.html", "/meeting-toast.html"}));
    auto offline = source.lookup("/");
    auto toast = source.lookup("/meeting-toast");
    ASSERT_TRUE(offline && toast);
    EXPECT_NE(offline->find("<title>Kestrova</title>"), std::string::npos);
    EXPECT_NE(toast->find("<title>Meeting Detected</title>"), std::string::npos);
    EXPECT_NE(toast->find("id=\"card\""), std::string::npos);
}

TEST(GeneratedValues, DefaultWindowIconIsTheDecodedIcon) {
    static_assert(sizeof generated::default_window_icon == 32 * 32 * 4);
    auto pixel = [](int x, int y) { return &generated::default_window_icon[(y * 32 + x) * 4]; };
    // A rounded square: transparent corners, an opaque middle with a white
    // bar in the centre.
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(31, 31)[3], 0);
    EXPECT_EQ(pixel(4, 16)[3], 255);
    const std::uint8_t* centre = pixel(15, 16);
    EXPECT_GT(centre[0], 200);
    EXPECT_GT(centre[1], 200);
    EXPECT_GT(centre[2], 200);
    EXPECT_EQ(centre[3], 255);
    const std::uint8_t* edge = pixel(4, 16);
    EXPECT_LT(edge[0], 64);  // the dark blue end of the gradient
}

}  // namespace
