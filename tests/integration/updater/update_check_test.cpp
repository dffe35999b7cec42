// check_for_update end to end below the toolkit: a recording backend answers
// the boxes, the update server announces and serves a signed release.
#include <gtest/gtest.h>

#include "framework/windows/dialogs.hpp"
#include "lib/update_check.hpp"
#include "recording_backend.hpp"
#include "update_fixture.hpp"

using namespace updater_test;

namespace {

// on_restart throws this so the restart unwinds out of check_for_update, where EXPECT_THROW
// catches it.
struct Restarted {};

class CheckForUpdate : public ::testing::Test {
protected:
    e2e::TempDir dir{"kestrova-check-for-update-"};
    UpdateServer server{dir.path() / "server"};
    fs::path install = dir.path() / "opt" / "kestrova";
    std::shared_ptr<testing_support::RecordingBackend> backend;
    std::optional<framework::AppHandle> app;

    void SetUp() override {
        make_release_folder(install, "0.1.3");
        framework::Context context;
        nlohmann::ordered_json section;
        section["endpoints"] = {server.url("/desktop/latest.json")};
        section["pubkey"] = fixture_pubkey_base64();
        context.config.components["updater"] = section;
        // value() throws if the version does not parse, failing SetUp.
        context.package.version = framework::Version::parse("0.1.3").value();
        backend = std::make_shared<testing_support::RecordingBackend>(std::move(context));
        backend->on_restart = [] { throw Restarted{}; };
        backend->real_update_requests = true;
        app.emplace(backend);
        auto registered = app->register_component(test_component(server, install / "kestrova"));
        ASSERT_TRUE(registered) << registered.error().message;
    }

    void announce(const std::string& version, const std::optional<std::string>& notes = std::nullopt,
                  const std::string& archive_path = "/k.tar.gz", const std::string& signature = "c2ln") {
        nlohmann::json m = {{"version", version}, {"url", server.url(archive_path)}, {"signature", signature}};
        if (notes) m["notes"] = *notes;
        server.serve_text("/desktop/latest.json", 200, m.dump());
    }

    // Answers every box with `accept`; answers what check_for_update ended with.
    framework::Result<void> check(bool user_initiated, bool accept) {
        // Replaced on each call, so accept answers every box this check shows.
        backend->answer_message_box = [accept](const framework::MessageBox&) { return accept; };
        return kestrova::check_for_update(*app, user_initiated);
    }
};

}  // namespace

TEST_F(CheckForUpdate, NoUpdateShowsTheLatestBoxOnlyWhenAskedFor) {
    announce("0.1.3");
    // A background check with no newer version shows no box.
    ASSERT_TRUE(check(false, true));
    EXPECT_TRUE(backend->message_boxes().empty());

    // A user-initiated check with no newer version shows one box without buttons.
    ASSERT_TRUE(check(true, true));
    auto boxes = backend->message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Kestrova");
    EXPECT_EQ(boxes[0].message, "You're on the latest version.");
    EXPECT_FALSE(boxes[0].buttons);
}

TEST_F(CheckForUpdate, LaterChangesNothingAndTheNextCheckOffersAgain) {
    // The "v" prefix is dropped and the notes are trimmed before they reach the box, as the
    // expected message shows.
    announce("v0.1.4", "  Faster.\n\nSafer.  ");
    // Declining twice shows the offer twice and changes nothing between rounds.
    for (int round = 0; round < 2; ++round) ASSERT_TRUE(check(false, false));
    auto boxes = backend->message_boxes();
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.title, "Update available");
        EXPECT_EQ(box.message, "Version 0.1.4 is available.\n\nFaster.\n\nSafer.\n\nInstall it now and restart?");
        ASSERT_TRUE(box.buttons);
        EXPECT_EQ(box.buttons->first, "Update");
        EXPECT_EQ(box.buttons->second, "Later");
    }
    // Every recorded request is for the manifest: declining fetched no archive.
    for (const auto& r : server.requests()) EXPECT_EQ(r["path"], "/desktop/latest.json") << "nothing downloaded";
    EXPECT_EQ(e2e::read_file(install / "VERSION"), "0.1.3\n");
}

TEST_F(CheckForUpdate, FailuresGiveTheirTexts) {
    server.serve_text("/desktop/latest.json", 404, "gone");
    auto missing = check(true, true);
    ASSERT_FALSE(missing);
    // A failed manifest fetch is answered with the deploy instructions, not the raw HTTP status.
    EXPECT_EQ(missing.error().message,
              "Could not reach the update server. Deploy public/desktop/latest.json to kestrova.example, then try "
              "again.");

    // A failed download is reported as it is, not as the deploy text.
    announce("0.1.4", std::nullopt, "/missing.tar.gz");
    auto download = check(true, true);
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error().message, "Download request failed with status: 404 Not Found");
    EXPECT_EQ(e2e::read_file(install / "VERSION"), "0.1.3\n");
}

TEST_F(CheckForUpdate, UpdateInstallsTheSignedReleaseAndRestarts) {
    auto release = dir.path() / "release" / "kestrova-0.1.4";
    make_release_folder(release, "0.1.4");
    auto archive = dir.path() / "k.tar.gz";
    make_tar_gz(release, archive);
    server.serve_file("/k.tar.gz", archive);
    announce("0.1.4", std::nullopt, "/k.tar.gz", sign(archive, "version:0.1.4"));
    // The restart throws only after the install, so VERSION can be checked afterwards.
    EXPECT_THROW((void)check(false, true), Restarted);
    EXPECT_EQ(e2e::read_file(install / "VERSION"), "0.1.4\n");
}

TEST_F(CheckForUpdate, WithoutARegisteredUpdaterTheCheckFails) {
    // A backend with no updater registered: the check fails without showing a box.
    auto bare = std::make_shared<testing_support::RecordingBackend>();
    auto result = kestrova::check_for_update(framework::AppHandle(bare), true);
    EXPECT_FALSE(result);
    EXPECT_TRUE(bare->message_boxes().empty());
}
