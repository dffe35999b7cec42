// The update check against a local HTTPS update server.
#include <gtest/gtest.h>

#include <thread>

#include "framework/base/tasks.hpp"
#include "http_server.hpp"
#include "update_fixture.hpp"

using namespace framework;
using namespace framework::updater;
using namespace updater_test;

namespace {

// Fixture for checks against a local HTTPS update server: `dir` must be declared before `server`,
// because the server is built from `dir.path()` and members are initialised in declaration order.
// SetUp makes a release folder at version 0.1.3, and every updater is made for the executable
// inside it.
class UpdateCheck : public ::testing::Test {
protected:
    e2e::TempDir dir{"kestrova-update-check-"};
    UpdateServer server{dir.path() / "server"};

    void SetUp() override { make_release_folder(dir.path() / "app", "0.1.3"); }

    // Builds an updater whose section names only the server's one manifest path and the fixture's
    // public key, running as version 0.1.3. Failure is reported with EXPECT_TRUE, because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    Updater updater() {
        nlohmann::ordered_json section;
        section["endpoints"] = {server.url("/desktop/latest.json")};
        section["pubkey"] = fixture_pubkey_base64();
        auto u = make_updater(test_component(server, dir.path() / "app" / "kestrova"), section,
                              Version::parse("0.1.3").value());
        EXPECT_TRUE(u) << u.error().message;
        return std::move(u).value();
    }

    // Replaces what the server answers at the endpoint path, so one updater can be checked again
    // and again with new bodies and statuses.
    void serve_manifest(const std::string& body, int status = 200) {
        server.serve_text("/desktop/latest.json", status, body);
    }

    // Wraps the given members with a fixed download URL and signature, so a case names only its
    // version fields; e.g. `manifest(R"("version": "0.1.4")")` gives one object with url,
    // signature and version.
    static std::string manifest(const std::string& members) {
        return R"({"url": "https://dl.kestrova.test/k.tar.gz", "signature": "c2ln", )" + members + "}";
    }
};

}  // namespace

// Against the installed 0.1.3: a leading "v" is dropped from the offered version, and "name"
// stands in for "version". "0.1.3+build.5" counts as newer and is offered as written, while the
// prerelease "0.1.3-rc.1", an equal version and an older one offer nothing. A 204 offers nothing
// whatever the body says, even 9.9.9.
TEST_F(UpdateCheck, OffersOnlyNewerVersionsByTheManifestRules) {
    struct Case {
        std::string body;
        int status;
        std::string offered;  // empty: no update
    };
    const Case cases[] = {
        {manifest(R"("version": "0.1.4")"), 200, "0.1.4"},
        {manifest(R"("version": "v0.1.4")"), 200, "0.1.4"},
        {manifest(R"("name": "0.1.4")"), 200, "0.1.4"},
        {manifest(R"("version": "0.1.3+build.5")"), 200, "0.1.3+build.5"},
        {manifest(R"("version": "0.1.3-rc.1")"), 200, ""},
        {manifest(R"("version": "0.1.3")"), 200, ""},
        {manifest(R"("version": "0.1.2")"), 200, ""},
        {"this body is not looked at", 204, ""},
        {manifest(R"("version": "9.9.9")"), 204, ""},
    };
    // One updater serves every case. `check` yields a Result holding an optional Offer, so a
    // failure of the check and "no update" are told apart: the outer value must succeed and the
    // inner one be empty.
    auto u = updater();
    for (const auto& c : cases) {
        serve_manifest(c.body, c.status);
        auto result = check(u);
        ASSERT_TRUE(result) << c.body << ": " << result.error().message;
        if (c.offered.empty()) {
            EXPECT_FALSE(*result) << c.body;
        } else {
            ASSERT_TRUE(*result) << c.body;
            EXPECT_EQ((*result)->version, c.offered);
            EXPECT_EQ((*result)->download_url.href(), "https://dl.kestrova.test/k.tar.gz");
            EXPECT_EQ((*result)->signature, "c2ln");
        }
    }
}

// Each case must fail, and its message must start with the expected text.
TEST_F(UpdateCheck, FailsWithTheManifestTexts) {
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {manifest(R"("version": "0.1.4")"), 404, "Could not fetch a valid release JSON from the remote"},
        {manifest(R"("version": "0.1.4")"), 500, "Could not fetch a valid release JSON from the remote"},
        {manifest(R"("version": "0.1.4", "name": "0.1.4")"), 200, "duplicate field `version`"},
        {R"({"notes": "x"})", 200, "missing field `version`"},
        {R"({"version": "0.1.4", "signature": "s"})", 200, "the `url` field was not set on the updater response"},
        {R"({"version": "0.1.4", "url": "https://a/b"})", 200,
         "the `signature` field was not set on the updater response"},
        {manifest(R"("version": "0.1.4", "pub_date": "2024-02-30T10:00:00Z")"), 200, "invalid value for `pub_date`: "},
        {"<html>not json</html>", 200, "error decoding response body"},
        // No entry for this platform: an error also when the version is not newer.
        {R"({"version": "0.1.4", "platforms": {"darwin-x86_64-app": {"url": "https://a/b", "signature": "s"}}})", 200,
         "None of the fallback platforms `[\"linux-"},
        {R"({"version": "0.1.2", "platforms": {"darwin-x86_64": {"url": "https://a/b", "signature": "s"}}})", 200,
         "None of the fallback platforms `[\"linux-"},
    };
    auto u = updater();
    for (const auto& c : cases) {
        serve_manifest(c.body, c.status);
        auto result = check(u);
        ASSERT_FALSE(result) << c.body;
        // `rfind(text, 0) == 0` tests for a prefix, so the pub_date and platform messages may go
        // on past the quoted part.
        EXPECT_EQ(result.error().message.rfind(c.error, 0), 0u) << c.body << " -> " << result.error().message;
    }
}

// keys[0] is preferred over keys[1] even though keys[1] is listed first in the object, and another
// platform's entry is ignored. Notes keep their leading and trailing spaces and inner blank lines.
TEST_F(UpdateCheck, KeepsNotesAsWrittenAndPicksThisPlatformsEntry) {
    auto keys = this_platform_keys();
    nlohmann::json m = {{"version", "0.1.4"},
                        {"notes", "  Faster start.\n\nFixes.  "},
                        {"pub_date", "2024-05-01T12:00:00.5+02:00"},
                        {"platforms",
                         {{keys[1], {{"url", "https://a/bare.tar.gz"}, {"signature", "bare"}}},
                          {keys[0], {{"url", "https://a/folder.tar.gz"}, {"signature", "folder"}}},
                          {"darwin-x86_64-app", {{"url", "https://a/mac.tar.gz"}, {"signature", "mac"}}}}}};
    serve_manifest(m.dump());
    auto result = check(updater());
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->notes, "  Faster start.\n\nFixes.  ");
    EXPECT_EQ((*result)->signature, "folder");

    // With the preferred key gone, the check falls back to keys[1]'s entry; without "notes", the
    // offer's notes are empty rather than an empty string.
    m["platforms"].erase(keys[0]);
    m.erase("notes");
    serve_manifest(m.dump());
    result = check(updater());
    ASSERT_TRUE(result && *result);
    EXPECT_FALSE((*result)->notes);
    EXPECT_EQ((*result)->signature, "bare");
}

// A single check makes exactly one request: to the endpoint's path, asking for JSON, with a user
// agent that starts with the updater's name.
TEST_F(UpdateCheck, AsksForJsonNamingTheComponent) {
    serve_manifest(manifest(R"("version": "0.1.3")"));
    ASSERT_TRUE(check(updater()));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/desktop/latest.json");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["user-agent"].get<std::string>().rfind("kestrova-updater/", 0), 0u);
}

// Both plain http and ftp endpoints are refused, by the section check and by make_updater alike.
// An empty endpoint list fails with its own message.
TEST_F(UpdateCheck, RefusesEndpointsThatAreNotHttps) {
    for (const char* endpoint : {"http://kestrova.test/desktop/latest.json", "ftp://kestrova.test/latest.json"}) {
        nlohmann::ordered_json section;
        section["endpoints"] = {endpoint};
        section["pubkey"] = fixture_pubkey_base64();
        EXPECT_FALSE(check_section(section)) << endpoint;
        EXPECT_FALSE(make_updater(UpdaterComponent{}, section, Version{})) << endpoint;
    }
    nlohmann::ordered_json none;
    none["endpoints"] = nlohmann::ordered_json::array();
    auto refused = make_updater(UpdaterComponent{}, none, Version{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Updater does not have any endpoints set.");
}

// `plain` is an http server holding the same manifest. Following a redirect within https succeeds,
// while a redirect to `plain` fails before any request reaches it, which its empty `targets()`
// shows.
TEST_F(UpdateCheck, RedirectsAreFollowedOnlyToHttps) {
    // The same manifest at an https path of the server and on a plain http one.
    const std::string body = manifest(R"("version": "0.1.4")");
    server.serve_text("/moved/latest.json", 200, body);
    testing_support::HttpServer plain({{"/desktop/latest.json", body}});

    server.redirect("/desktop/latest.json", server.url("/moved/latest.json"));
    auto followed = check(updater());
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_TRUE(*followed) << "the manifest behind an https redirect offers 0.1.4";

    server.redirect("/desktop/latest.json", plain.url("/desktop/latest.json"));
    auto refused = check(updater());
    ASSERT_FALSE(refused) << "a redirect to http was followed";
    EXPECT_NE(refused.error().message.find("Protocol \"http\" not supported"), std::string::npos)
        << refused.error().message;
    EXPECT_TRUE(plain.targets().empty()) << "the http server was asked";
}

// With `ca_file` reset, only the system's certificate authorities are trusted, and they do not
// include the test server's certificate, so the TLS handshake fails. After `server.stop()`, the
// normal updater cannot connect at all.
TEST_F(UpdateCheck, UntrustedCertificateAndUnreachableServerFail) {
    serve_manifest(manifest(R"("version": "0.1.4")"));
    nlohmann::ordered_json section;
    section["endpoints"] = {server.url("/desktop/latest.json")};
    auto system_ca_only = test_component(server, dir.path() / "app" / "kestrova");
    system_ca_only.ca_file.reset();
    auto u = make_updater(system_ca_only, section, Version{});
    ASSERT_TRUE(u);
    auto untrusted = check(*u);
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;

    server.stop();
    auto down = check(updater());
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().message.find("error sending request"), std::string::npos) << down.error().message;
}

// "stall_after": 5 sends the headers and five body bytes, then goes silent, and the check gives
// up. The second route sends 8-byte pieces 0.4 s apart: the whole answer takes longer than the
// stall limit, but no single silence does, so it must succeed.
TEST_F(UpdateCheck, AStalledServerIsGivenUpWhileASlowOneFinishes) {
    // Headers and a few bytes, then nothing more: given up after the stall limit.
    server.route("/desktop/latest.json",
                 {{"status", 200}, {"body", manifest(R"("version": "0.1.4")")}, {"stall_after", 5}});
    auto stalled = check(updater());
    ASSERT_FALSE(stalled);
    EXPECT_NE(stalled.error().message.find("error sending request"), std::string::npos) << stalled.error().message;

    // A body that trickles in for longer than the stall limit still arrives.
    server.route("/desktop/latest.json", {{"status", 200},
                                           {"body", manifest(R"("version": "0.1.4")")},
                                           {"piece_size", 8},
                                           {"piece_delay", 0.4}});
    auto slow = check(updater());
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_TRUE(*slow);
}

// The stall and total limits are raised to an hour, so a prompt end can only come from
// `stop_threads`.
TEST_F(UpdateCheck, AStopAbortsARequestInFlight) {
    // Headers and a few bytes, then nothing; with stall limits of an hour
    // only the stop can end the request.
    server.route("/desktop/latest.json",
                 {{"status", 200}, {"body", manifest(R"("version": "0.1.4")")}, {"stall_after", 5}});
    auto u = updater();
    u.http.limits = HttpLimits{std::chrono::hours(1), 1, std::chrono::hours(1)};
    // The thread's copy of the shared pointer keeps the result slot alive. The optional stays
    // empty until `check` returns inside the thread.
    auto outcome = std::make_shared<std::optional<Result<std::optional<Offer>>>>();
    // An empty string from spawn_thread means the thread started.
    ASSERT_EQ(framework::spawn_thread([u, outcome] { outcome->emplace(check(u)); }), "");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls until the server has logged the request, so the stop lands while the request is in
    // flight rather than before it starts.
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(server.requests().empty()) << "the request never reached the server";

    auto asked = std::chrono::steady_clock::now();
    // stop_threads waits up to 30 s, but must return within 10 s; after it returns, the thread has
    // stored its failed result.
    ASSERT_TRUE(framework::stop_threads(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    ASSERT_TRUE(outcome->has_value());
    ASSERT_FALSE(**outcome);
    EXPECT_NE((*outcome)->error().message.find("the application is ending"), std::string::npos)
        << (*outcome)->error().message;
}

// The manifest limit is 1048576 bytes (1 MiB).
TEST_F(UpdateCheck, AnAnswerBeyondItsLimitFailsTheCheckClearly) {
    struct Case {
        std::string name;
        nlohmann::json route;
        std::string error;
    };
    // Spaces after the closing brace keep the JSON valid, so only the size can make the check
    // fail.
    const std::string big(std::size_t{1} << 20, ' ');  // padding: 1 MiB of white space
    const Case cases[] = {
        // Headers that claim 2^50 bytes, then a few and nothing more: refused
        // before anything is kept (it would not fit in memory).
        {"announced", {{"status", 200}, {"body", "{}"}, {"content_length", 1125899906842624LL}, {"stall_after", 2}},
         "the server announced 1125899906842624 bytes, more than the 1048576 bytes allowed"},
        // No length announced, a body that runs past the manifest's 1 MiB.
        {"running past", {{"status", 200}, {"body", manifest(R"("version": "0.1.4")") + big}, {"content_length", nullptr}},
         "the answer ran past the 1048576 bytes allowed"},
    };
    // First case: a Content-Length of 2^50 is refused from the header alone, and stall_after 2
    // means the body never arrives. Second case: with no length sent, the body is counted as it
    // arrives, and the check fails once it passes 1048576 bytes.
    for (const auto& c : cases) {
        server.route("/desktop/latest.json", c.route);
        auto result = check(updater());
        ASSERT_FALSE(result) << c.name;
        EXPECT_NE(result.error().message.find(c.error), std::string::npos) << c.name << " -> " << result.error().message;
    }
    // Within the limit and without a length, the answer is taken.
    server.route("/desktop/latest.json",
                 {{"status", 200}, {"body", manifest(R"("version": "0.1.4")")}, {"content_length", nullptr}});
    // A small body without a length stays within the limit and is still offered.
    auto taken = check(updater());
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_TRUE(*taken);
}
