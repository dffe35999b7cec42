/*
 * Checks the updater's reading steps: RFC 3339 date parsing, version ordering, platform key lists,
 * manifest validation, the decision on one check response, and the walk over several endpoints in
 * check. The helpers keys, v and manifest build shared inputs, and most tests loop over a table of
 * cases, streaming the case text so a failure names its input. The endpoint test drives check
 * through an http_get that records every URL it is asked for and serves a fixed answer per URL.
 */
#include <gtest/gtest.h>

#include "framework/updater/download.hpp"
#include "framework/updater/manifest.hpp"
#include "framework/updater/updater.hpp"

using namespace framework;
using namespace framework::updater;

namespace {

// The two fallback keys "linux-x86_64-folder" then "linux-x86_64", as the PlatformKeys test
// confirms; the response and endpoint tests pick platform entries with them.
const std::vector<std::string> keys = platform_keys("linux", "x86_64", "folder");

// Calls value() without checking, so it is only for texts that are meant to parse.
Version v(std::string_view text) { return Version::parse(text).value(); }

// Wraps a version member, plus any extra members in rest, into an object with a fixed valid url
// and signature, so a case changes only the version part; manifest(R"("other": 1)") gives
// {"other": 1, "url": ..., "signature": "c2ln"}.
std::string manifest(const std::string& version_member, const std::string& rest = {}) {
    return "{" + version_member +
           R"(, "url": "https://dl.example/k.tar.gz", "signature": "c2ln")" + rest + "}";
}

}  // namespace

// The offset is taken away to reach UTC: 16:39:57-08:00 is 00:39:57 UTC the next day, 851042397. A
// second of 60 folds onto the last second of the minute, 662687999 in both spellings. Digits past
// the ninth are ignored, and times before the epoch go negative, as -1 shows.
TEST(Rfc3339, ReadsValidDateTimes) {
    struct Case {
        const char* text;
        std::int64_t unix_seconds;
        std::uint32_t nanos;
        int offset;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0, 0},
        {"1985-04-12T23:20:50.52Z", 482196050, 520000000, 0},
        {"1996-12-19T16:39:57-08:00", 851042397, 0, -480},
        {"1990-12-31T23:59:60Z", 662687999, 0, 0},          // leap second
        {"1990-12-31T15:59:60-08:00", 662687999, 0, -480},  // the same leap second, local time
        {"2024-02-29t10:00:00z", 1709200800, 0, 0},          // lower case t and z, leap day
        {"2024-01-01T00:00:00.123456789123Z", 1704067200, 123456789, 0},  // digits beyond nanoseconds
        {"2024-01-01T05:30:00+05:30", 1704067200, 0, 330},
        {"1969-12-31T23:59:59Z", -1, 0, 0},
    };
    for (const auto& c : cases) {
        auto d = parse_rfc3339(c.text);
        // gtest builds the streamed message only when the assertion fails, so d.error() is read
        // only for a refused text, and ASSERT ends the test before d-> is used.
        ASSERT_TRUE(d) << c.text << ": " << d.error().message;
        EXPECT_EQ(d->unix_seconds, c.unix_seconds) << c.text;
        EXPECT_EQ(d->nanoseconds, c.nanos) << c.text;
        EXPECT_EQ(d->offset_minutes, c.offset) << c.text;
    }
}

// Refusals cover the shape (two-digit fields, a T separator, a required offset with a colon, no
// sign or trailing text) and the ranges, with February 29 allowed only in leap years, 1900 being
// no leap year. A second of 60 is refused unless it falls at 23:59 UTC; the valid 15:59:60-08:00
// is accepted because it is 23:59:60 UTC.
TEST(Rfc3339, RefusesInvalidDateTimes) {
    const char* cases[] = {
        "",
        "2024-01-01",                  // no time
        "2024-01-01T00:00:00",         // no offset
        "2024-01-01 00:00:00Z",        // space for T
        "2023-02-29T00:00:00Z",        // not a leap year
        "1900-02-29T00:00:00Z",        // century, not a leap year
        "2024-04-31T00:00:00Z",
        "2024-13-01T00:00:00Z",
        "2024-00-10T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-01T24:00:00Z",
        "2024-01-01T12:60:00Z",
        "2024-01-01T12:00:61Z",
        "2024-06-30T12:00:60Z",        // 60 away from the end of a UTC day
        "2024-01-01T00:00:00.Z",       // point without digits
        "2024-01-01T00:00:00+0100",    // offset without colon
        "2024-01-01T00:00:00+24:00",
        "2024-01-01T00:00:00+01:60",
        "2024-1-01T00:00:00Z",
        "2024-01-01T00:00:00Zjunk",
        "+2024-01-01T00:00:00Z",
    };
    for (const char* text : cases) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

// is_newer holds only when the offered version ranks strictly above the running one. Build
// metadata is compared only when everything else is equal: having some beats having none, and "b"
// beats "a", but 0.1.2+zzz still loses to 0.1.3.
TEST(VersionOrder, NewerOnlyWhenGreaterWithBuildMetadataAsLastTieBreak) {
    struct Case {
        const char* offered;
        const char* running;
        bool newer;
    };
    const Case cases[] = {
        {"0.1.4", "0.1.3", true},
        {"0.2.0", "0.1.9", true},
        {"1.0.0", "0.99.99", true},
        {"0.1.3", "0.1.3", false},
        {"0.1.2", "0.1.3", false},
        {"0.1.3-beta", "0.1.3", false},       // a pre-release ranks below the release
        {"0.1.3", "0.1.3-beta", true},
        {"0.1.3-beta.2", "0.1.3-beta.11", false},  // numeric identifiers compare as numbers
        {"0.1.3-beta.11", "0.1.3-beta.2", true},
        {"0.1.3-alpha", "0.1.3-1", true},      // alphanumeric ranks above numeric
        {"0.1.3+build.1", "0.1.3", true},      // build metadata ranks above none
        {"0.1.3", "0.1.3+build.1", false},
        {"0.1.3+b", "0.1.3+a", true},
        {"0.1.3+a", "0.1.3+a", false},
        {"0.1.2+zzz", "0.1.3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_newer(v(c.offered), v(c.running)), c.newer) << c.offered << " vs " << c.running;
}

// The kind-specific key comes before the bare one, so a folder entry is preferred. The checks on
// this_platform_keys expect a "linux-" prefix, so this test expects to run on Linux.
TEST(PlatformKeys, FolderKindThenBareKey) {
    EXPECT_EQ(platform_keys("linux", "x86_64", "folder"), (std::vector<std::string>{"linux-x86_64-folder", "linux-x86_64"}));
    EXPECT_EQ(this_platform_keys().at(0).rfind("linux-", 0), 0u);
    EXPECT_EQ(this_platform_keys().size(), 2u);
}

// Any number of leading lower-case v letters is dropped ("vvv0.1.4" reads as 0.1.4), but "V0.1.4"
// is refused, as are two-part versions and numbers. Errors are matched by substring, so messages
// may carry more around the expected text.
TEST(Manifest, ReadsTheVersionFromEitherKeyButNotBoth) {
    struct Case {
        std::string body;
        std::string version;  // empty: invalid
        std::string error;
    };
    const Case cases[] = {
        {manifest(R"("version": "0.1.4")"), "0.1.4", ""},
        {manifest(R"("version": "v0.1.4")"), "0.1.4", ""},
        {manifest(R"("version": "vvv0.1.4")"), "0.1.4", ""},
        {manifest(R"("name": "0.1.4")"), "0.1.4", ""},
        {manifest(R"("version": "0.1.4+build.7")"), "0.1.4+build.7", ""},
        {manifest(R"("version": "0.1.4", "name": "0.1.4")"), "", "duplicate field `version`"},
        {manifest(R"("other": 1)"), "", "missing field `version`"},
        {manifest(R"("version": "0.1")"), "", "invalid value for `version`"},
        {manifest(R"("version": "V0.1.4")"), "", "invalid value for `version`"},
        {manifest(R"("version": 4)"), "", "invalid type"},
    };
    for (const auto& c : cases) {
        auto m = read_manifest(c.body);
        // An empty expected version marks a case that must fail.
        if (c.version.empty()) {
            ASSERT_FALSE(m) << c.body;
            EXPECT_NE(m.error().message.find(c.error), std::string::npos) << m.error().message;
        } else {
            ASSERT_TRUE(m) << c.body << ": " << m.error().message;
            EXPECT_EQ(m->version.to_string(), c.version);
        }
    }
}

// Without "platforms", the top-level url and signature are both required and url must parse as a
// URL. With a "platforms" object each entry needs its own url and signature, and the top-level
// pair does not fill in. A non-object "platforms" is a type error, while null counts as absent.
// pub_date must be a real date, so June 31 is refused, notes must be a string, and the body must
// be a JSON object that parses.
TEST(Manifest, ReadsTopLevelOrPlatformDownloads) {
    struct Case {
        std::string body;
        std::string error;  // empty: valid
    };
    const Case cases[] = {
        {R"({"version": "1.0.0", "url": "https://a/b", "signature": "s"})", ""},
        {R"({"version": "1.0.0", "signature": "s"})", "the `url` field was not set on the updater response"},
        {R"({"version": "1.0.0", "url": "https://a/b"})", "the `signature` field was not set on the updater response"},
        {R"({"version": "1.0.0", "url": "not a url", "signature": "s"})", "invalid value for `url`"},
        // With "platforms", the top-level download is ignored.
        {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://a/b", "signature": "s"}}})", ""},
        {R"({"version": "1.0.0", "platforms": {"x": {"signature": "s"}}, "url": "https://a", "signature": "s"})",
         "missing field `url`"},
        {R"({"version": "1.0.0", "platforms": {"x": {"url": "https://a"}}})", "missing field `signature`"},
        {R"({"version": "1.0.0", "platforms": []})", "invalid type"},
        // "platforms": null is no "platforms": the top-level download counts.
        {R"({"version": "1.0.0", "platforms": null, "url": "https://a/b", "signature": "s"})", ""},
        {R"({"version": "1.0.0", "platforms": null, "signature": "s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version": "1.0.0", "url": "https://a/b", "signature": "s", "pub_date": "2020-06-22T19:25:57Z"})", ""},
        {R"({"version": "1.0.0", "url": "https://a/b", "signature": "s", "pub_date": "2020-06-31T19:25:57Z"})",
         "invalid value for `pub_date`: day out of range"},
        {R"({"version": "1.0.0", "url": "https://a/b", "signature": "s", "notes": 3})", "invalid type"},
        {R"([1, 2])", "invalid type"},
        {R"({"version": )", "error decoding response body"},
    };
    for (const auto& c : cases) {
        auto m = read_manifest(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(m) << c.body << ": " << m.error().message;
        } else {
            ASSERT_FALSE(m) << c.body;
            EXPECT_NE(m.error().message.find(c.error), std::string::npos) << c.body << " -> " << m.error().message;
        }
    }
}

// The result is nested: the outer part fails on a bad answer, and the inner part is empty when no
// update is offered. Statuses 200 and 201 are read; the other statuses tried here give a fixed
// error.
TEST(CheckResponse, DecidesByStatusVersionAndPlatform) {
    const Version running = v("0.1.3");
    const std::string with_platforms =
        R"({"version": "0.1.4", "notes": "n", "platforms": {
             "linux-x86_64": {"url": "https://a/bare.tar.gz", "signature": "bare"},
             "linux-x86_64-folder": {"url": "https://a/folder.tar.gz", "signature": "folder"}}})";
    const std::string only_bare =
        R"({"version": "0.1.4", "platforms": {"linux-x86_64": {"url": "https://a/bare.tar.gz", "signature": "bare"}}})";
    const std::string other_platforms_old =
        R"({"version": "0.1.2", "platforms": {"darwin-x86_64": {"url": "https://a/x", "signature": "s"}}})";

    // 204 means no update even though this body is no JSON, so the body is never read.
    auto none = read_check_response(204, "{not json at all", running, keys);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // A redirect and a status below 200 fail the same way as 404 and 500, with the text
    // updater_check_error turns into the deploy hint.
    for (long status : {404L, 500L, 301L, 199L}) {
        auto r = read_check_response(status, with_platforms, running, keys);
        ASSERT_FALSE(r) << status;
        EXPECT_EQ(r.error().message, "Could not fetch a valid release JSON from the remote");
    }

    // Both entries exist and the folder-kind key comes first in keys, so the folder url and
    // signature win.
    auto folder = read_check_response(200, with_platforms, running, keys);
    ASSERT_TRUE(folder && *folder);
    EXPECT_EQ((*folder)->version, "0.1.4");
    EXPECT_EQ((*folder)->notes, "n");
    EXPECT_EQ((*folder)->signature, "folder");
    EXPECT_EQ((*folder)->download_url.href(), "https://a/folder.tar.gz");

    // With only the bare entry present, the second fallback key is used.
    auto bare = read_check_response(201, only_bare, running, keys);
    ASSERT_TRUE(bare && *bare);
    EXPECT_EQ((*bare)->signature, "bare");

    // The missing platform is an error even though 0.1.2 is older than 0.1.3 and would offer
    // nothing; the message lists the keys in order.
    auto missing = read_check_response(200, other_platforms_old, running, keys);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "None of the fallback platforms `[\"linux-x86_64-folder\", \"linux-x86_64\"]` were found in the "
              "response `platforms` object");

    // "v0.1.3" equals the running version once the v is dropped, so nothing is offered.
    auto same = read_check_response(200, manifest(R"("version": "v0.1.3")"), running, keys);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
}

// Endpoints are asked in order and the walk stops at the first answer that is not an error; a
// no-update answer stops it too, so a 204 from the first endpoint hides the second endpoint's
// offer. Transport failures and bad answers move on, and when all fail the last endpoint's error
// is returned: connection refused in one order, no_release_text in the other.
TEST(CheckEndpoints, TheFirstAnswerThatIsNotAnErrorCounts) {
    const std::string offer_04 =
        R"({"version": "0.1.4", "url": "https://dl.example/4.tar.gz", "signature": "s4"})";
    const std::string offer_05 =
        R"({"version": "0.1.5", "url": "https://dl.example/5.tar.gz", "signature": "s5"})";
    using Answer = Result<HttpResponse>;
    // An Answer holding an error, the shape a failed request has.
    const Answer unreachable = Error{"error sending request: connection refused"};
    struct Case {
        std::string name;
        std::vector<Answer> answers;  // one per endpoint, in order
        std::size_t asked;
        std::string offered;  // empty: no update; "!": an error
        std::string error;
    };
    const Case cases[] = {
        {"an offer, then a failure", {HttpResponse{200, offer_04}, unreachable}, 1, "0.1.4", ""},
        {"an offer, then a bad answer", {HttpResponse{200, offer_04}, HttpResponse{500, ""}}, 1, "0.1.4", ""},
        {"an offer, then another", {HttpResponse{200, offer_04}, HttpResponse{200, offer_05}}, 1, "0.1.4", ""},
        {"no update, then an offer", {HttpResponse{204, ""}, HttpResponse{200, offer_05}}, 1, "", ""},
        {"a failure, then an offer", {unreachable, HttpResponse{200, offer_05}}, 2, "0.1.5", ""},
        {"a bad answer, then an offer", {HttpResponse{200, "{not json"}, HttpResponse{200, offer_05}}, 2, "0.1.5", ""},
        {"a bad answer, then a failure", {HttpResponse{404, ""}, unreachable}, 2, "!",
         "error sending request: connection refused"},
        {"a failure, then a bad answer", {unreachable, HttpResponse{404, ""}}, 2, "!", std::string(no_release_text)},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh Updater with one endpoint per answer, numbered from 0, so the
        // case order is the order check asks them in.
        Updater u;
        u.running = v("0.1.3");
        u.platform_keys = keys;
        std::map<std::string, Answer> by_url;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            std::string url = "https://updates" + std::to_string(i) + ".example/latest.json";
            u.endpoints.push_back(Url::parse(url).value());
            by_url.emplace(url, c.answers[i]);
        }
        std::vector<std::string> asked;
        // Records every request; a URL with no answer gets an error, so a stray request would fail
        // the case.
        u.http_get = [&](const std::string& url, std::string_view, const HttpOptions&) -> Answer {
            asked.push_back(url);
            auto it = by_url.find(url);
            return it != by_url.end() ? it->second : Answer(Error{"unexpected request for " + url});
        };
        auto result = check(u);
        // The request count shows where the walk stopped.
        EXPECT_EQ(asked.size(), c.asked) << c.name;
        if (c.offered == "!") {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(result) << c.name << ": " << result.error().message;
        if (c.offered.empty()) {
            EXPECT_FALSE(*result) << c.name;
        } else {
            ASSERT_TRUE(*result) << c.name;
            EXPECT_EQ((*result)->version, c.offered) << c.name;
        }
    }
}

// A code without a known reason phrase gets "<unknown status code>" after the number.
TEST(StatusText, CodeAndReasonPhrase) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}
