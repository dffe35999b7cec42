#include <gtest/gtest.h>

#include "framework/updater/archive.hpp"
#include "framework/updater/install.hpp"

using namespace framework::updater;

TEST(ArchiveEntries, FirstComponentDroppedAndEscapesRefused) {
    struct Case {
        const char* path;
        const char* lands;  // "" for the top folder, nullptr: refused
    };
    const Case cases[] = {
        {"kestrova-0.1.4/", ""},
        {"kestrova-0.1.4", ""},
        {"kestrova-0.1.4/kestrova", "kestrova"},
        {"any/share/icons/32x32.png", "share/icons/32x32.png"},
        {"a//b", "b"},
        {"/etc/passwd", nullptr},
        {"top/../../etc/passwd", nullptr},
        {"top/a/../b", nullptr},
        {"../x", nullptr},
    };
    for (const auto& c : cases) {
        auto r = entry_destination(c.path);
        if (!c.lands) {
            EXPECT_FALSE(r) << c.path;
            continue;
        }
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->value_or(""), c.lands) << c.path;
    }
}

TEST(ArchiveEntries, LinksMustStayInside) {
    struct Case {
        const char* link;
        const char* target;
        bool inside;
    };
    const Case cases[] = {
        {"lib/libx.so", "libx.so.1", true},
        {"bin/app", "../lib/app", true},
        {"bin/app", "../../outside", false},
        {"app", "..", false},
        {"app", "/usr/bin/env", false},
        {"a/b/c", "../../d", true},
        {"a/b/c", "../../../d", false},
        {"a", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
}

TEST(InstallRoot, ExecutableFolderOrBundleTwoUp) {
    EXPECT_EQ(install_root("/opt/kestrova/kestrova"), "/opt/kestrova");
    EXPECT_EQ(install_root("/Applications/Kestrova.app/Contents/MacOS/kestrova"), "/Applications/Kestrova.app");
}
