#include <gtest/gtest.h>

#include "framework/updater/signature.hpp"

using namespace framework::updater;

TEST(Base64, DecodesStandardAlphabetWithPadding) {
    struct Case {
        const char* text;
        const char* decoded;  // nullptr: refused
    };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zg", nullptr},        // padding missing
        {"Zg=", nullptr},
        {"Z===", nullptr},
        {"Zm=v", nullptr},      // padding inside a group
        {"Zg==Zg==", nullptr},  // padding before the end
        {"Zh==", nullptr},      // non-zero bits left over
        {"Zm9-", nullptr},      // URL-safe alphabet
        {"Zm9v\n", nullptr},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        if (c.decoded) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            EXPECT_EQ(*r, c.decoded) << c.text;
        } else {
            EXPECT_FALSE(r) << c.text;
        }
    }
}

TEST(SignedVersion, MustMatchTheAnnouncedVersion) {
    struct Case {
        const char* trusted_comment;
        const char* announced;
        bool ok;
    };
    const Case cases[] = {
        {"timestamp:1700000000\tfile:k.tar.gz\tversion:0.1.4", "0.1.4", true},
        {"version:v0.1.4", "0.1.4", true},                 // leading v dropped
        {"version:0.1.4", "v0.1.4", true},
        {"version:0.1.5", "0.1.4", false},
        {"version:0.1.4+build.1", "0.1.4", false},       // build metadata counts
        {"version:0.1.4+build.1", "0.1.4+build.1", true},
        {"version:0.1.4-rc.1", "0.1.4", false},
        {"timestamp:1700000000\tfile:k.tar.gz", "0.1.4", true},  // no version field
        {"", "0.1.4", true},
        {"version:nightly", "nightly", true},           // not semantic: compared as text
        {"version:nightly", "0.1.4", false},
        {"version:0.1.4\tversion:0.1.5", "0.1.4", true},  // the first field counts
        {"xversion:0.1.5", "0.1.4", true},              // must begin the field
    };
    for (const auto& c : cases) {
        auto r = check_signed_version(c.trusted_comment, c.announced);
        EXPECT_EQ(r.ok(), c.ok) << c.trusted_comment << " / " << c.announced;
    }
    auto mismatch = check_signed_version("version:0.1.5", "0.1.4");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message,
              "The update was signed for version 0.1.5 but the update endpoint announced version 0.1.4. The endpoint "
              "response may have been tampered with to force installing a different release.");
}

TEST(MinisignFiles, MalformedFilesAreInvalidEncoding) {
    const char* keys[] = {
        "",
        "untrusted comment: k\n",
        "untrusted comment: k\nnot base64!\n",
        "no comment\nRWSGrJ4CJizJEttmGcamW8XKrRdFvo3bQRAzVfYJEAJv6KN9J5UjPty7\n",
        "untrusted comment: k\nRWSGrJ4CJizJEttmGcamW8XKrRdFvo3bQRAzVfYJEAJv6KN9J5Uj\n",  // too short
    };
    for (const char* k : keys) {
        auto r = read_public_key(k);
        ASSERT_FALSE(r) << k;
        EXPECT_EQ(r.error().message, verify_text::invalid_encoding) << k;
    }
    auto not_ed = read_public_key("untrusted comment: k\nWFiGrJ4CJizJEttmGcamW8XKrRdFvo3bQRAzVfYJEAJv6KN9J5UjPty7\n");
    ASSERT_FALSE(not_ed);
    EXPECT_EQ(not_ed.error().message, verify_text::unexpected_algorithm);
}
