// The updater's page commands through the dispatcher, under the product's
// access rules: the built-in pages of window "main" check, download and
// install against a local HTTPS update server; the service's pages may not.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "framework/commands.hpp"
#include "framework/pages/page_scheme.hpp"
#include "lib/internal.hpp"
#include "lib/pages.hpp"
#include "recording_backend.hpp"
#include "update_fixture.hpp"

using namespace updater_test;

namespace {

// Each test gets a fresh temp directory, a local HTTPS update server and an install folder at
// 0.1.3. The server serves a signed 0.1.4 archive and its manifest, and the app's updater points
// at that server. Members initialize in declaration order, so dir must stay first: server, install
// and archive all read dir.path().
class UpdaterCommands : public ::testing::Test {
protected:
    e2e::TempDir dir{"kestrova-updater-commands-"};
    UpdateServer server{dir.path() / "server"};
    fs::path install = dir.path() / "opt" / "kestrova";
    fs::path archive = dir.path() / "kestrova-0.1.4.tar.gz";
    std::shared_ptr<testing_support::RecordingBackend> backend;
    // Optional because an AppHandle can only be built in SetUp, once the backend exists.
    std::optional<framework::AppHandle> app;
    // The built-in index page: the caller call() uses when no page is given, and one the product's
    // access rules let use the updater.
    const std::string offline_page = framework::built_in_page_url("/index.html").href();

    // Order matters: the 0.1.4 folder is tarred before it is served and signed, because the
    // signature covers the archive's bytes.
    void SetUp() override {
        make_release_folder(install, "0.1.3");
        make_release_folder(dir.path() / "release" / "kestrova-0.1.4", "0.1.4");
        make_tar_gz(dir.path() / "release" / "kestrova-0.1.4", archive);
        server.serve_file("/kestrova-0.1.4.tar.gz", archive);
        // The signature is over the archive with the trusted comment "version:0.1.4". "pub_date"
        // comes back to the page as "date".
        nlohmann::json manifest = {{"version", "0.1.4"},
                                   {"notes", "Faster."},
                                   {"pub_date", "2026-12-01T10:00:00Z"},
                                   {"url", server.url("/kestrova-0.1.4.tar.gz")},
                                   {"signature", sign(archive, "version:0.1.4")}};
        server.serve_text("/desktop/latest.json", 200, manifest.dump());

        // The product's context and access rules, with the test server's endpoint.
        framework::Context context = kestrova::run_inner(kestrova::builtin_page_source());
        // at() throws if the product has no "updater" section, failing SetUp rather than quietly
        // adding one.
        auto& section = context.config.components.at("updater");
        section["endpoints"] = {server.url("/desktop/latest.json")};
        section["pubkey"] = fixture_pubkey_base64();
        backend = std::make_shared<testing_support::RecordingBackend>(std::move(context));
        backend->real_update_requests = true;
        // Every call targets window "main", so it must exist before any dispatch.
        backend->add_window("main");
        app.emplace(backend);
        // An ASSERT in SetUp stops the test when registration fails, before any command runs.
        ASSERT_TRUE(app->register_component(test_component(server, install / "kestrova")));
    }

    // Records which thread ran the Reply, so a test can tell whether the answer came off the
    // caller's thread.
    struct Answer {
        framework::Result<nlohmann::json> result;
        std::thread::id thread;  // the one that answered
    };
    // Calls `command` as the page `page_url` in window "main": its answer, to come.
    std::future<Answer> start_call(const std::string& command, nlohmann::json args, const std::string& page_url) {
        // The promise is shared with the Reply so it lives on whichever thread answers. A second
        // reply would make set_value throw, so each call must answer once.
        auto answered = std::make_shared<std::promise<Answer>>();
        auto answer = answered->get_future();
        // The caller is page_url, committed in window "main"; the access rules judge that page.
        framework::commands::dispatch(
            *app, nullptr,
            framework::commands::PageCall{"main", "main", page_url, command, std::move(args),
                                          framework::Reply{[answered](framework::Result<nlohmann::json> r) {
                                              answered->set_value(Answer{std::move(r), std::this_thread::get_id()});
                                          }},
                                          framework::committed_page(page_url)});
        return answer;
    }
    // Calls `command` as the page `page_url` in window "main" and waits for its answer.
    framework::Result<nlohmann::json> call(const std::string& command, nlohmann::json args,
                                           const std::string& page_url) {
        auto answer = start_call(command, std::move(args), page_url);
        // Caps the wait so a dispatcher that never replies fails the test with "no answer" instead
        // of hanging it.
        if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return framework::Error{"no answer"};
        return answer.get().result;
    }
    framework::Result<nlohmann::json> call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return call(command, std::move(args), offline_page);
    }
    // make_release_folder writes the version with a trailing newline, hence the "0.1.3\n"
    // comparisons.
    std::string installed_version() { return e2e::read_file(install / "VERSION"); }
};

}  // namespace

TEST_F(UpdaterCommands, CheckAnswersTheOfferAndDownloadAndInstallInstallsIt) {
    // check answers an offer with version, notes, date and an unsigned rid. The rid is the
    // resource id that later commands take.
    auto offer = call("updater:check");
    ASSERT_TRUE(offer) << offer.error().message;
    EXPECT_EQ((*offer)["version"], "0.1.4");
    EXPECT_EQ((*offer)["notes"], "Faster.");
    EXPECT_EQ((*offer)["date"], "2026-12-01T10:00:00Z");
    ASSERT_TRUE((*offer)["rid"].is_number_unsigned()) << offer->dump();

    auto installed = call("updater:download_and_install", {{"rid", (*offer)["rid"]}});
    ASSERT_TRUE(installed) << installed.error().message;
    // A successful download_and_install answers JSON null, and only the VERSION file shows the
    // install.
    EXPECT_TRUE(installed->is_null());
    EXPECT_EQ(installed_version(), "0.1.4\n");
}

TEST_F(UpdaterCommands, DownloadAnswersAResourceThatInstallTakesOnce) {
    auto offer = call("updater:check");
    ASSERT_TRUE(offer) << offer.error().message;
    // download answers a new resource with its own rid, distinct from the offer's.
    auto downloaded = call("updater:download", {{"rid", (*offer)["rid"]}});
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_EQ(installed_version(), "0.1.3\n") << "a download installs nothing";

    // An offer is not a download, nor a download an offer.
    auto wrong = call("updater:install", {{"rid", (*offer)["rid"]}});
    // An offer's rid given to install is refused with "... is invalid".
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("is invalid"), std::string::npos) << wrong.error().message;

    auto installed = call("updater:install", {{"rid", (*downloaded)["rid"]}});
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed_version(), "0.1.4\n");
    auto again = call("updater:install", {{"rid", (*downloaded)["rid"]}});
    // The install consumed the downloaded resource, so the same rid is refused the second time.
    ASSERT_FALSE(again) << "an installed download is dropped";
}

TEST_F(UpdaterCommands, ClosingAResourceDropsIt) {
    auto offer = call("updater:check");
    ASSERT_TRUE(offer) << offer.error().message;
    // Closing the offer frees its rid, so a download with it fails.
    auto closed = call("core.resources:close_resource", {{"rid", (*offer)["rid"]}});
    ASSERT_TRUE(closed) << closed.error().message;
    auto gone = call("updater:download", {{"rid", (*offer)["rid"]}});
    ASSERT_FALSE(gone);
    // The rid is inserted as its JSON dump: rid 3 gives "resource id 3 is invalid".
    EXPECT_EQ(gone.error().message, "resource id " + (*offer)["rid"].dump() + " is invalid");
    // A rid already closed cannot be closed again.
    EXPECT_FALSE(call("core.resources:close_resource", {{"rid", (*offer)["rid"]}})) << "closed twice";
}

TEST_F(UpdaterCommands, FailuresAnswerTheUpdatersTexts) {
    auto missing = call("updater:download", nlohmann::json::object());
    ASSERT_FALSE(missing);
    // The missing key is reported by argument parsing, naming the argument and the command.
    EXPECT_EQ(missing.error().message, "invalid args `rid` for command `updater:download`: missing required key rid");

    // Replacing a route rewrites routes.json, so the next request sees the new manifest. It offers
    // the installed version, so its url is never fetched.
    server.serve_text("/desktop/latest.json", 200, R"({"version": "0.1.3", "url": "https://x.test/k", "signature": "s"})");
    auto none = call("updater:check");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->is_null()) << "no newer version";

    // A 404 manifest gives the updater's generic fetch text.
    server.serve_text("/desktop/latest.json", 404, "gone");
    auto failed = call("updater:check");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Could not fetch a valid release JSON from the remote");
}

TEST_F(UpdaterCommands, TheServicesPagesMayNotCallThem) {
    for (const char* command : {"updater:check", "updater:download", "updater:install", "updater:download_and_install"}) {
        // The pages of an outside origin are refused. Giving a rid rules out an argument error as
        // the cause.
        auto refused = call(command, {{"rid", 1}}, "https://kestrova.example/");
        ASSERT_FALSE(refused) << command;
        EXPECT_NE(refused.error().message.find("not allowed"), std::string::npos) << refused.error().message;
    }
    // No request reached the server, so the refusal came before any network work.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(installed_version(), "0.1.3\n");
}

// A download would hold the window until it ends: every command that waits
// on the update server answers from a thread of its own, and the call
// returns at once.
TEST_F(UpdaterCommands, CommandsThatWaitOnTheServerHoldNoCaller) {
    // The first check runs before the routes stall, so the offer's rid exists for the calls below.
    auto offer = call("updater:check");
    ASSERT_TRUE(offer) << offer.error().message;
    // The manifest and the archive stall until the stall limit gives them up.
    server.route("/desktop/latest.json", {{"status", 200}, {"body", "{}"}, {"stall_after", 1}});
    server.route("/kestrova-0.1.4.tar.gz", {{"status", 200}, {"body_file", archive.string()}, {"stall_after", 100}});
    const std::pair<std::string, nlohmann::json> calls[] = {
        {"updater:check", nlohmann::json::object()},
        {"updater:download", {{"rid", (*offer)["rid"]}}},
        {"updater:download_and_install", {{"rid", (*offer)["rid"]}}},
    };
    std::vector<std::future<Answer>> answers;
    for (const auto& [command, args] : calls) {
        answers.push_back(start_call(command, args, offline_page));
        // A zero wait proves the future was not ready when start_call returned: dispatch did not
        // block on the server.
        EXPECT_NE(answers.back().wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << command << " answered before its call returned";
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << calls[i].first;
        auto answer = answers[i].get();
        EXPECT_FALSE(answer.result) << calls[i].first << ": the stalled server was given up";
        // The answer must come from another thread than the test's, which is the one that
        // dispatched.
        EXPECT_NE(answer.thread, std::this_thread::get_id()) << calls[i].first;
    }
    EXPECT_EQ(installed_version(), "0.1.3\n");
}

// What fails in the install after a good download reaches the page.
TEST_F(UpdaterCommands, AFailedInstallAnswersItsError) {
    // Signed as it should be, but no gzip-compressed tar.
    auto broken = dir.path() / "broken.tar.gz";
    // The broken file is signed with the fixture key, so verification passes and the failure comes
    // from unpacking.
    e2e::write_file(broken, "this is not an archive");
    server.serve_file("/broken.tar.gz", broken);
    nlohmann::json manifest = {{"version", "0.1.4"},
                               {"url", server.url("/broken.tar.gz")},
                               {"signature", sign(broken, "version:0.1.4")}};
    server.serve_text("/desktop/latest.json", 200, manifest.dump());
    auto offer = call("updater:check");
    ASSERT_TRUE(offer) << offer.error().message;
    auto installed = call("updater:download_and_install", {{"rid", (*offer)["rid"]}});
    ASSERT_FALSE(installed) << "a failed install answered as done";
    // rfind from position 0 matches only at the start, so this checks the message's prefix.
    EXPECT_EQ(installed.error().message.rfind("cannot read the update archive", 0), 0u) << installed.error().message;
    EXPECT_EQ(installed_version(), "0.1.3\n");
}
