// Download, verification and installation of a release against a local
// HTTPS update server, with real minisign signatures and real archives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "framework/updater/signature.hpp"
#include "platform/administrator.hpp"
#include "update_fixture.hpp"

using namespace framework;
using namespace framework::updater;
using namespace updater_test;

namespace {

class Install : public ::testing::Test {
protected:
    e2e::TempDir dir{"kestrova-update-install-"};
    UpdateServer server{dir.path() / "server"};
    fs::path place = dir.path() / "opt";     // the install's parent
    fs::path install = place / "kestrova";   // the running install
    fs::path release = dir.path() / "release" / "kestrova-0.1.4";
    fs::path archive = dir.path() / "kestrova-0.1.4.tar.gz";

    void SetUp() override {
        make_release_folder(install, "0.1.3");
        make_release_folder(release, "0.1.4");
        make_tar_gz(release, archive);
        server.serve_file("/kestrova-0.1.4.tar.gz", archive);
    }

    Updater updater(const std::optional<InstallSteps>& steps = std::nullopt, std::string pubkey = fixture_pubkey_base64()) {
        nlohmann::ordered_json section;
        section["endpoints"] = {server.url("/desktop/latest.json")};
        section["pubkey"] = std::move(pubkey);
        auto component = test_component(server, install / "kestrova");
        component.install_steps = steps;
        auto u = make_updater(component, section, Version::parse("0.1.3").value());
        EXPECT_TRUE(u) << u.error().message;
        return std::move(u).value();
    }

    Offer offer(const std::string& signature, const std::string& path = "/kestrova-0.1.4.tar.gz",
                const std::string& version = "0.1.4") {
        return Offer{version, std::nullopt, Url::parse(server.url(path)).value(), signature};
    }

    Result<void> run(const Updater& u, const Offer& o) { return download_and_install(u, o, nullptr, nullptr); }

    std::string installed_version() { return e2e::read_file(install / "VERSION"); }

    // The old install is in place and nothing was left beside it.
    void expect_old_install_untouched() {
        EXPECT_EQ(installed_version(), "0.1.3\n");
        EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"});
    }
};

std::string flip_byte(std::string bytes, std::size_t at) {
    bytes.at(at) ^= 0x01;
    return bytes;
}

}  // namespace

TEST_F(Install, LegacyAndPrehashedSignaturesInstallTheRelease) {
    for (bool legacy : {true, false}) {
        auto signature = sign(archive, "timestamp:1\tfile:kestrova-0.1.4.tar.gz\tversion:0.1.4", legacy);
        auto decoded = base64_decode(signature).value();
        EXPECT_NE(decoded.find(legacy ? "\nRW" : "\nRU"), std::string::npos) << "the algorithm marker";  // "Ed" / "ED"
        auto before = fs::last_write_time(install);

        std::size_t received = 0;
        bool finished = false;
        auto done = download_and_install(updater(), offer(signature),
                                         [&](std::size_t piece, std::optional<std::uint64_t>) { received += piece; },
                                         [&] { finished = true; });
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(installed_version(), "0.1.4\n");
        EXPECT_EQ(received, fs::file_size(archive));
        EXPECT_TRUE(finished);
        EXPECT_EQ(e2e::read_file(install / "icon.png"), "icon of 0.1.4");
        EXPECT_TRUE((fs::status(install / "kestrova").permissions() & fs::perms::owner_exec) != fs::perms::none);
        EXPECT_GE(fs::last_write_time(install), before);
        EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"}) << "temporary folders removed";

        // Back to the old version for the second round.
        fs::remove_all(install);
        make_release_folder(install, "0.1.3");
    }
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["headers"]["accept"], "application/octet-stream");
    EXPECT_EQ(requests.back()["headers"]["user-agent"].get<std::string>().rfind("kestrova-updater/", 0), 0u);
}

TEST_F(Install, BadSignaturesFailBeforeAnythingIsUnpacked) {
    const std::string good = sign(archive, "version:0.1.4");
    const std::string good_text = base64_decode(good).value();
    const std::string bytes = read_bytes(archive);
    auto other = make_key_pair(dir.path() / "other-key");

    // A flipped byte in the archive, served as its own file.
    auto tampered = dir.path() / "tampered.tar.gz";
    e2e::write_file(tampered, flip_byte(bytes, bytes.size() / 2));
    server.serve_file("/tampered.tar.gz", tampered);

    // The signature line, the trusted comment, the global signature.
    auto lines_at = [&](int line) {
        std::size_t at = 0;
        for (int i = 0; i < line; ++i) at = good_text.find('\n', at) + 1;
        return at;
    };
    std::string sig_flipped = good_text;
    sig_flipped[lines_at(1) + 20] = sig_flipped[lines_at(1) + 20] == 'A' ? 'B' : 'A';
    std::string comment_flipped = good_text;
    comment_flipped.replace(good_text.find("version:0.1.4"), 13, "version:0.1.5");
    std::string global_flipped = good_text;
    global_flipped[lines_at(3) + 5] = global_flipped[lines_at(3) + 5] == 'A' ? 'B' : 'A';
    std::string unknown_algorithm = good_text;
    {
        auto line = base64_decode(good_text.substr(lines_at(1), lines_at(2) - lines_at(1) - 1)).value();
        line[1] = 'X';
        unknown_algorithm.replace(lines_at(1), lines_at(2) - lines_at(1) - 1, base64(line));
    }

    struct Case {
        std::string name;
        std::string signature;
        std::string path;
        std::string pubkey;
        std::string error;
    };
    const Case cases[] = {
        {"other key", sign(archive, "version:0.1.4", false, other.secret_key), "/kestrova-0.1.4.tar.gz",
         fixture_pubkey_base64(), "The signature was created with a different key than the one provided"},
        {"key given is another", good, "/kestrova-0.1.4.tar.gz", other.pubkey_base64,
         "The signature was created with a different key than the one provided"},
        {"archive byte", good, "/tampered.tar.gz", fixture_pubkey_base64(), "The signature verification failed"},
        {"signature byte", base64(sig_flipped), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "The signature verification failed"},
        {"trusted comment", base64(comment_flipped), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "The signature verification failed"},
        {"global signature", base64(global_flipped), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "The signature verification failed"},
        {"algorithm", base64(unknown_algorithm), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "This signature algorithm is not supported by this implementation"},
        {"not minisign", base64("hello\n"), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "Invalid encoding in minisign data"},
        {"not Base64", "!!!!", "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(), "invalid Base64"},
        {"not text", base64("\xff\xfe\n"), "/kestrova-0.1.4.tar.gz", fixture_pubkey_base64(),
         "the decoded public key or signature is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        auto done = run(updater(std::nullopt, c.pubkey), offer(c.signature, c.path));
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error().message.rfind(c.error, 0), 0u) << c.name << " -> " << done.error().message;
        expect_old_install_untouched();
    }
}

TEST_F(Install, TheSignedVersionMustBeTheAnnouncedOne) {
    struct Case {
        std::string trusted_comment;
        std::string announced;
        bool ok;
    };
    const Case cases[] = {
        {"timestamp:1\tversion:0.1.5", "0.1.4", false},
        {"version:0.1.4+build.2", "0.1.4", false},
        {"timestamp:1\tversion:v0.1.4", "0.1.4", true},
        {"timestamp:1\tfile:kestrova-0.1.4.tar.gz", "0.1.4", true},
    };
    for (const auto& c : cases) {
        auto done = run(updater(), offer(sign(archive, c.trusted_comment), "/kestrova-0.1.4.tar.gz", c.announced));
        if (c.ok) {
            ASSERT_TRUE(done) << c.trusted_comment << ": " << done.error().message;
            EXPECT_EQ(installed_version(), "0.1.4\n");
            fs::remove_all(install);
            make_release_folder(install, "0.1.3");
        } else {
            ASSERT_FALSE(done) << c.trusted_comment;
            EXPECT_EQ(done.error().message.rfind("The update was signed for version ", 0), 0u) << done.error().message;
            expect_old_install_untouched();
        }
    }
}

TEST_F(Install, DownloadStatusIsReportedWithItsReasonPhrase) {
    auto done = run(updater(), offer(sign(archive, "version:0.1.4"), "/missing.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Download request failed with status: 404 Not Found");
    server.serve_text("/broken.tar.gz", 500, "oops", "text/plain");
    done = run(updater(), offer(sign(archive, "version:0.1.4"), "/broken.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, "Download request failed with status: 500 Internal Server Error");
    expect_old_install_untouched();
}

TEST_F(Install, AStalledDownloadIsGivenUp) {
    server.route("/kestrova-0.1.4.tar.gz", {{"status", 200}, {"body_file", archive.string()}, {"stall_after", 100}});
    auto done = run(updater(), offer(sign(archive, "version:0.1.4")));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("error sending request"), std::string::npos) << done.error().message;
    expect_old_install_untouched();
}

TEST_F(Install, ArchivesThatLeadOutOfTheNewFolderAreRefused) {
    const nlohmann::json base = {{{"name", "kestrova-0.1.4/"}, {"type", "dir"}},
                                 {{"name", "kestrova-0.1.4/VERSION"}, {"content", "0.1.4\n"}}};
    struct Case {
        std::string name;
        nlohmann::json extra;
    };
    const Case cases[] = {
        {"absolute path", {{"name", (dir.path() / "planted").string()}, {"content", "x"}}},
        {"dot-dot", {{"name", "kestrova-0.1.4/../../planted"}, {"content", "x"}}},
        {"link out", {{"name", "kestrova-0.1.4/out"}, {"type", "symlink"}, {"target", "../../.."}}},
        {"absolute link", {{"name", "kestrova-0.1.4/out"}, {"type", "symlink"}, {"target", dir.path().string()}}},
        {"hard link out", {{"name", "kestrova-0.1.4/passwd"}, {"type", "hardlink"}, {"target", "../../etc/passwd"}}},
        {"absolute hard link", {{"name", "kestrova-0.1.4/passwd"}, {"type", "hardlink"}, {"target", "/etc/passwd"}}},
    };
    for (const auto& c : cases) {
        auto entries = base;
        entries.push_back(c.extra);
        // A file written through the link, had it been made.
        entries.push_back({{"name", "kestrova-0.1.4/out/planted"}, {"content", "x"}});
        auto bad = dir.path() / "bad.tar.gz";
        make_crafted_archive(bad, entries);
        server.serve_file("/bad.tar.gz", bad);
        auto done = run(updater(), offer(sign(bad, "version:0.1.4"), "/bad.tar.gz"));
        ASSERT_FALSE(done) << c.name;
        EXPECT_NE(done.error().message.find("outside the new app's folder"), std::string::npos)
            << c.name << " -> " << done.error().message;
        expect_old_install_untouched();
        EXPECT_FALSE(fs::exists(dir.path() / "planted")) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "planted" / "planted")) << c.name;
    }
}

TEST_F(Install, LinksThatLeadOutOnlyTogetherAreRefused) {
    auto bad = dir.path() / "chain.tar.gz";
    make_crafted_archive(bad, {{{"name", "kestrova-0.1.4/"}, {"type", "dir"}},
                               {{"name", "kestrova-0.1.4/d"}, {"type", "symlink"}, {"target", "."}},
                               {{"name", "kestrova-0.1.4/e"}, {"type", "symlink"}, {"target", "d/.."}}});
    server.serve_file("/chain.tar.gz", bad);
    auto done = run(updater(), offer(sign(bad, "version:0.1.4"), "/chain.tar.gz"));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message.find("outside the new app's folder"), std::string::npos) << done.error().message;
    expect_old_install_untouched();
}

TEST_F(Install, ANotGzipArchiveFailsAndLeavesNothing) {
    auto bad = dir.path() / "plain.tar.gz";
    e2e::write_file(bad, "this is not an archive");
    server.serve_file("/plain.tar.gz", bad);
    auto done = run(updater(), offer(sign(bad, "version:0.1.4"), "/plain.tar.gz"));
    ASSERT_FALSE(done);
    expect_old_install_untouched();
}

TEST_F(Install, AFailedFinalMovePutsTheOldInstallBack) {
    auto steps = InstallSteps::system();
    int calls = 0;
    auto real = steps.rename;
    steps.rename = [&](const fs::path& from, const fs::path& to) {
        // The move aside works; the move of the new folder into place fails.
        if (++calls == 2) return std::make_error_code(std::errc::io_error);
        return real(from, to);
    };
    auto done = run(updater(steps), offer(sign(archive, "version:0.1.4")));
    ASSERT_FALSE(done);
    EXPECT_EQ(calls, 3) << "aside, into place, back";
    EXPECT_NE(done.error().message.find("Input/output error"), std::string::npos) << done.error().message;
    expect_old_install_untouched();
}

TEST_F(Install, WithoutWriteRightsTheSwapRunsThroughPkexec) {
    std::vector<std::vector<std::string>> asked;
    auto steps = InstallSteps::system();
    auto real = steps.rename;
    steps.rename = [&](const fs::path& from, const fs::path& to) {
        if (from == install) return std::make_error_code(std::errc::permission_denied);
        return real(from, to);
    };
    // The prompt granted: the command after pkexec runs as it would as root.
    steps.as_administrator = [&](const std::vector<std::string>& command) {
        return platform::run_as_administrator(command, [&](const std::vector<std::string>& argv) {
            asked.push_back(argv);
            return platform::run_and_wait(std::vector<std::string>(argv.begin() + 1, argv.end()));
        });
    };
    auto done = run(updater(steps), offer(sign(archive, "version:0.1.4")));
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(asked.size(), 1u) << "one prompt for the whole swap";
    const auto& argv = asked[0];
    ASSERT_EQ(argv.size(), 8u);
    EXPECT_EQ(argv[0], "/usr/bin/pkexec");
    EXPECT_EQ(argv[1], "/bin/sh");
    EXPECT_EQ(argv[2], "-c");
    EXPECT_EQ(argv[3].find(install.string()), std::string::npos) << "paths are arguments, never script text";
    EXPECT_EQ(argv[5], install.string());
    EXPECT_EQ(installed_version(), "0.1.4\n");
    EXPECT_EQ(names_in(place), std::vector<std::string>{"kestrova"});
}

TEST_F(Install, ARefusedPromptLeavesTheOldInstall) {
    for (int status : {126, 127, 1}) {  // dismissed, not authorised, failed
        auto steps = InstallSteps::system();
        auto real = steps.rename;
        steps.rename = [&](const fs::path& from, const fs::path& to) {
            if (from == install) return std::make_error_code(std::errc::operation_not_permitted);
            return real(from, to);
        };
        steps.as_administrator = [&](const std::vector<std::string>& command) {
            return platform::run_as_administrator(command, [&](const std::vector<std::string>&) { return status; });
        };
        auto done = run(updater(steps), offer(sign(archive, "version:0.1.4")));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, "Failed to move the new app into place");
        expect_old_install_untouched();
    }
}

TEST(Administrator, RunsPkexecWithAnArgvList) {
    std::vector<std::string> seen;
    auto runner = [&](const std::vector<std::string>& argv) {
        seen = argv;
        return 0;
    };
    EXPECT_TRUE(platform::run_as_administrator({"/bin/mv", "-T", "--", "/a b", "/c;d"}, runner));
    EXPECT_EQ(seen, (std::vector<std::string>{"/usr/bin/pkexec", "/bin/mv", "-T", "--", "/a b", "/c;d"}));
    seen.clear();
    EXPECT_FALSE(platform::run_as_administrator({"mv", "/a", "/b"}, runner)) << "a relative program is not run";
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(platform::run_as_administrator({"/bin/true"}, [](const auto&) { return 126; }));
    EXPECT_EQ(platform::run_and_wait({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(platform::run_and_wait({"/nonexistent/program"}), -1);
}
