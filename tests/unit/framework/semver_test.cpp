// Semantic versions (semver.org 2.0.0): strict parsing, text and precedence.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "framework/base/semver.hpp"

using framework::Version;

namespace framework {
// This is declared in namespace framework so gtest finds it through argument lookup and prints a
// version as its text in failures.
void PrintTo(const Version& v, std::ostream* os) { *os << v.to_string(); }
}  // namespace framework

namespace {

// An invalid text records a failure and yields a default Version, so the calling test carries on.
Version parse(const char* text) {
    auto v = Version::parse(text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.error().message;
    return v.ok() ? *v : Version{};
}

TEST(Semver, ParsesThePackageVersion) {
    Version v = parse("0.1.3");
    EXPECT_EQ(v.major, 0u);
    EXPECT_EQ(v.minor, 1u);
    EXPECT_EQ(v.patch, 3u);
    EXPECT_EQ(v.pre, "");
    EXPECT_EQ(v.build, "");
    EXPECT_EQ(v, (Version{0, 1, 3, "", ""}));
    EXPECT_EQ(v.to_string(), "0.1.3");
}

TEST(Semver, ParsesPreReleaseAndBuild) {
    // The pre-release part runs from the first '-' to '+', and its own hyphens belong to it. Build
    // metadata may have leading zeros ("007"), which pre-release numerics may not.
    Version v = parse("1.2.3-rc.1-x.0+build.007-a");
    EXPECT_EQ(v.major, 1u);
    EXPECT_EQ(v.minor, 2u);
    EXPECT_EQ(v.patch, 3u);
    EXPECT_EQ(v.pre, "rc.1-x.0");
    EXPECT_EQ(v.build, "build.007-a");

    Version b = parse("1.0.0+20130313144700");
    EXPECT_EQ(b.pre, "");
    EXPECT_EQ(b.build, "20130313144700");

    // 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned value. One more is rejected in
    // RejectsInvalidText.
    Version big = parse("18446744073709551615.0.0");
    EXPECT_EQ(big.major, 18446744073709551615u);
}

TEST(Semver, ToStringReproducesTheText) {
    for (const char* text : {"0.0.0", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                             "1.0.0-x-y-z.--", "1.0.0-alpha+001", "1.0.0+20130313144700",
                             "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD", "10.20.30"}) {
        EXPECT_EQ(parse(text).to_string(), text);
    }
}

TEST(Semver, RejectsInvalidText) {
    for (const char* text :
         {"", "1", "1.2", "1.2.3.4", "v1.2.3", "V1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
          "1.2.3-01", "1.2.3-alpha.01", "1.2.3-", "1.2.3+", "1.2.3-+b", "1.2.3-alpha..1", "1.2.3-alpha.",
          "1.2.3+b..c", "1.2.3-al_pha", "1.2.3+b!", "1.2.3-\xC3\xA9", "-1.2.3", "1.-2.3", "1.2.x", "a.b.c",
          "1..3", "1.2.3+b+c", "18446744073709551616.0.0", "1.2.3-alpha+"}) {
        auto v = Version::parse(text);
        // The streamed message is built only when the expectation fails, that is, only when v
        // holds a version.
        EXPECT_FALSE(v.ok()) << '"' << text << "\" parsed as " << v->to_string();
        if (!v.ok()) {
            // Every rejection, whatever its cause, must carry this common phrase.
            EXPECT_NE(v.error().message.find("invalid semantic version"), std::string::npos);
        }
    }
}

TEST(Semver, ErrorsSayWhatIsWrong) {
    EXPECT_NE(Version::parse("01.2.3").error().message.find("leading zero"), std::string::npos);
    EXPECT_NE(Version::parse("1.2.3-01").error().message.find("leading zero"), std::string::npos);
    EXPECT_NE(Version::parse("1.2").error().message.find("MAJOR.MINOR.PATCH"), std::string::npos);
    EXPECT_NE(Version::parse("1.2.3-a..b").error().message.find("empty pre-release identifier"),
              std::string::npos);
}

TEST(Semver, PrecedenceFollowsTheSpecification) {
    const std::vector<const char*> ascending = {
        "0.9.9",        "1.0.0-0",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta",   "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",
        "1.0.1",        "1.1.0",        "1.9.0",        "1.10.0",        "2.0.0-alpha",
        "2.0.0",        "10.0.0"};
    // Every ordered pair is compared, so a <=> b must match the index order. The list must
    // therefore be strictly ascending, with no two entries of equal precedence.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            Version a = parse(ascending[i]), b = parse(ascending[j]);
            SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
            EXPECT_EQ(a <=> b, i <=> j);
            EXPECT_EQ(a == b, i == j);
        }
    }
}

TEST(Semver, NumericIdentifiersCompareNumerically) {
    EXPECT_LT(parse("1.0.0-2"), parse("1.0.0-10"));
    // These identifiers are too big for 64 bits yet must still parse and compare by value: 20
    // digits rank below 21.
    EXPECT_LT(parse("1.0.0-99999999999999999999"), parse("1.0.0-100000000000000000000"));
    EXPECT_LT(parse("1.0.0-999"), parse("1.0.0-a"));  // numeric ranks below alphanumeric
    EXPECT_LT(parse("1.0.0-1a"), parse("1.0.0-a"));   // mixed identifiers compare as ASCII
    EXPECT_LT(parse("1.0.0-B"), parse("1.0.0-a"));
    // The first identifiers are "a" and "a-b". "a" is a prefix of "a-b", so it ranks lower, and
    // the comparison ends there.
    EXPECT_LT(parse("1.0.0-a.b"), parse("1.0.0-a-b"));  // "a" < "a-b"; later fields do not count
}

TEST(Semver, BuildMetadataIsIgnoredInPrecedence) {
    EXPECT_EQ(parse("1.0.0+a"), parse("1.0.0+b"));
    EXPECT_EQ(parse("1.0.0+a"), parse("1.0.0"));
    // Build metadata plays no part in equality or ordering, so "+zzz" cannot lift a release
    // candidate above the release.
    EXPECT_EQ(parse("1.0.0-rc.1+x") <=> parse("1.0.0-rc.1"), std::strong_ordering::equal);
    EXPECT_LT(parse("1.0.0-rc.1+zzz"), parse("1.0.0"));
}

}  // namespace
