/*
 * Checks the text side of update signatures: strict base64 decoding, the rule tying a version in
 * the trusted comment to the announced version, and reading public-key and signature files.
 * Malformed key files are expected to fail with the shared verify_text messages. The line-ending
 * test reads the same files with LF and CRLF ends and compares every field read.
 */
#include <gtest/gtest.h>

#include "framework/updater/signature.hpp"

using namespace framework::updater;

// Only the standard alphabet with "=" padding to whole groups of four is accepted, padding must
// come last, the unused low bits of a padded group must be zero, and no white space is allowed;
// the empty text decodes to nothing.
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

// Only a tab-separated field starting with "version:" is read, and only the first such field; a
// comment without one passes. A leading v is dropped on either side, while pre-release and build
// metadata must match as well.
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
    // The message names the signed version first and the announced one second.
    auto mismatch = check_signed_version("version:0.1.5", "0.1.4");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message,
              "The update was signed for version 0.1.5 but the update endpoint announced version 0.1.4. The endpoint "
              "response may have been tampered with to force installing a different release.");
}

// An empty file, a missing key line, a key line that is no base64, a first line without the
// "untrusted comment:" prefix and a key line that is too short all give invalid_encoding. A key
// line of full length whose start differs from the valid key gives unexpected_algorithm instead.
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

// The files are built from the same lines with LF ends, with CRLF ends, and with CRLF ends but
// none after the last line; every read must give the same key id, key, signature bytes, global
// signature and trusted comment as the LF read.
TEST(MinisignFiles, CrLfLineEndsReadLikeLfOnes) {
    const std::string key_lines[] = {"untrusted comment: minisign public key 12C92C26029EAC86",
                                     "RWSGrJ4CJizJEttmGcamW8XKrRdFvo3bQRAzVfYJEAJv6KN9J5UjPty7"};
    const std::string signature_lines[] = {
        "untrusted comment: signature from minisign secret key",
        "RUSGrJ4CJizJEgECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=",
        "trusted comment: timestamp:1\tversion:0.1.4",
        "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoOEhYaHiImKi4yNjo+QkZKTlJWWl5iZmpucnZ6foKGiow=="};
    auto file = [](const auto& lines, std::string_view end) {
        std::string out;
        for (const auto& line : lines) out += line + std::string(end);
        return out;
    };

    auto lf_key = read_public_key(file(key_lines, "\n"));
    ASSERT_TRUE(lf_key) << lf_key.error().message;
    auto lf = read_signature(file(signature_lines, "\n"));
    ASSERT_TRUE(lf) << lf.error().message;
    EXPECT_EQ(lf->trusted_comment, "timestamp:1\tversion:0.1.4");
    EXPECT_TRUE(lf->prehashed);

    std::string crlf_key_file = file(key_lines, "\r\n");
    std::string crlf_signature_file = file(signature_lines, "\r\n");
    // The strings are not rebuilt, so the second pass reads the CRLF files with their last two
    // bytes cut, leaving the last line with no end at all.
    for (bool last_line_ended : {true, false}) {
        if (!last_line_ended) {
            crlf_key_file.resize(crlf_key_file.size() - 2);
            crlf_signature_file.resize(crlf_signature_file.size() - 2);
        }
        auto key = read_public_key(crlf_key_file);
        ASSERT_TRUE(key) << key.error().message;
        EXPECT_EQ(key->key_id, lf_key->key_id);
        EXPECT_EQ(key->key, lf_key->key);
        auto signature = read_signature(crlf_signature_file);
        ASSERT_TRUE(signature) << signature.error().message;
        EXPECT_EQ(signature->prehashed, lf->prehashed);
        EXPECT_EQ(signature->key_id, lf->key_id);
        EXPECT_EQ(signature->signature, lf->signature);
        EXPECT_EQ(signature->trusted_comment, lf->trusted_comment) << "no carriage return in the trusted comment";
        EXPECT_EQ(signature->global_signature, lf->global_signature);
    }
}
