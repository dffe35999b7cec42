#include <gtest/gtest.h>

#include "framework/updater/archive.hpp"
#include "framework/updater/install.hpp"

using namespace framework::updater;

TEST(ArchiveEntries, FirstComponentDroppedAndEscapesRefused) {
    struct Case {
        const char* path;
        const char* lands;  // "": skipped (the top folder, a top-level file), nullptr: refused
    };
    const Case cases[] = {
        {"kestrova-0.1.4/", ""},
        {"kestrova-0.1.4", ""},
        {"README", ""},
        {"kestrova-0.1.4//", ""},
        {"kestrova-0.1.4/kestrova", "kestrova"},
        {"any/share/icons/32x32.png", "share/icons/32x32.png"},
        {"top/x/", "x"},
        {"./x", "x"},
        // Below the top folder, no empty or "." name: it would stand for a
        // folder that is there already (the new folder itself).
        {"a//b", nullptr},
        {"top/.", nullptr},
        {"top/./", nullptr},
        {"top/./x", nullptr},
        {"top/x/./y", nullptr},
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
        if (!*c.lands) {
            EXPECT_FALSE(r->has_value()) << c.path << " lands on the new folder itself as `" << r->value_or("") << "`";
            continue;
        }
        ASSERT_TRUE(r->has_value()) << c.path;
        EXPECT_EQ(**r, c.lands) << c.path;
    }
}

TEST(ArchiveEntries, NestingIsBounded) {
    auto nested = [](std::size_t names) {
        std::string path = "top";
        for (std::size_t i = 1; i < names; ++i) path += "/d";
        return path;
    };
    EXPECT_TRUE(entry_destination(nested(max_entry_depth)));
    EXPECT_FALSE(entry_destination(nested(max_entry_depth + 1)));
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
        // "." in the link's own path is no folder to climb out of.
        {"./app", "../x", false},
        {"././a/./b", "../../x", false},
        {"./bin/./app", "../lib/x", true},
        {"a/./b", "./../c", true},
    };
    for (const auto& c : cases) EXPECT_EQ(link_stays_inside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
}

TEST(InstallRoot, ExecutableFolderOrBundleTwoUp) {
    EXPECT_EQ(install_root("/opt/kestrova/kestrova"), "/opt/kestrova");
#ifdef __APPLE__
    EXPECT_EQ(install_root("/Applications/Kestrova.app/Contents/MacOS/kestrova"), "/Applications/Kestrova.app");
#else
    // Outside macOS a folder of that name is no bundle: the install is the
    // executable's folder, and nothing above it is ever swapped.
    EXPECT_EQ(install_root("/home/u/Contents/MacOS/kestrova"), "/home/u/Contents/MacOS");
#endif
}
