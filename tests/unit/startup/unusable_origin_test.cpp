// A service origin that does not parse stops the context's build.
#include <gtest/gtest.h>

#include "framework/tasks.hpp"
#include "lib/pages.hpp"
#include "lib/internal.hpp"

TEST(BuiltInContext, AServiceOriginThatDoesNotParseFailsTheBuild) {
    try {
        (void)kestrova::run_inner(kestrova::builtin_page_source());
        FAIL() << "the context was built";
    } catch (const framework::FatalError& e) {
        EXPECT_NE(std::string(e.what()).find("url"), std::string::npos) << e.what();
    }
}
