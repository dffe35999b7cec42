// The update check at start-up: the offer box read and answered through the
// accessibility tree, and an update made by scripts/release installed into
// the app's own install folder, after which the app comes back from there.
// The offline page in the main window checks, downloads and installs through
// its page commands.
#include <signal.h>
#include <sys/stat.h>

#include "accessibility.hpp"
#include "fixture.hpp"
#include "page_debugger.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string program = BuildPaths::app().filename().string();
const std::string release_base = "https://" + service_host + "/releases/";

struct Release {
    fs::path folder, archive;
    nlohmann::json manifest;
};

class UpdateTest : public WithAccessibility<ShellTest> {
protected:
    TempDir dir{"kestrova-e2e-update-"};
    fs::path install = dir.path() / "opt" / program;

    void SetUp() override {
        WithAccessibility::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The running install: the e2e app as scripts/release lays it out.
        auto installed = release("0.1.3", "");
        fs::create_directories(install.parent_path());
        fs::copy(installed.folder, install, fs::copy_options::recursive);
        service().set_route(Route::page("/", service_page("Kestrova")));
    }

    Release release(const std::string& version, const std::string& notes) {
        auto out = dir.path() / ("dist-" + version);
        auto made = run_command({KESTROVA_E2E_SOURCE_DIR "/scripts/release", "--version", version, "--key",
                                 KESTROVA_E2E_SOURCE_DIR "/tests/fixtures/updater/test.key", "--base-url",
                                 release_base, "--executable", BuildPaths::app().string(), "--notes", notes, "--out",
                                 out.string()},
                                {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}}, 120s);
        if (made.status != 0) throw std::runtime_error("scripts/release failed: " + made.err);
        Release r{out / (program + "-" + version), out / (program + "-" + version + ".tar.gz"),
                  nlohmann::json::parse(read_file(out / "latest.json"))};
        return r;
    }

    void announce(const nlohmann::json& manifest) {
        Route r;
        r.path = "/desktop/latest.json";
        r.content_type = "application/json";
        r.body = manifest.dump();
        service().set_route(r);
    }

    void serve_archive(const Release& r) {
        Route route;
        route.path = "/releases/" + r.archive.filename().string();
        route.content_type = "application/octet-stream";
        route.body_file = r.archive.string();
        service().set_route(route);
    }

    // A release of `version` announced and served, with the service started.
    Release offer_release(const std::string& version) {
        auto update = release(version, "");
        announce(update.manifest);
        serve_archive(update);
        service().start();
        return update;
    }

    // The install's app, on the test session's accessibility bus, through
    // which the test reads and answers its boxes.
    AppRun& launch_installed() { return launch(install / program, AccessibilityBus::app_env()); }

    // The first box of the app, as the accessibility tree shows it.
    std::optional<nlohmann::json> wait_for_box() {
        auto shown = a11y().wait_for_boxes(app().pid(), [](const nlohmann::json&) { return true; }, 1, 60s);
        if (shown.empty()) return std::nullopt;
        return shown.front();
    }

    // Presses `button` in the first box of the app that has it (waits up to 10 s for one).
    bool press(const std::string& button) {
        auto with = a11y().wait_for_boxes(app().pid(), [&](const nlohmann::json& box) {
            const auto& buttons = box["buttons"];
            return std::find(buttons.begin(), buttons.end(), button) != buttons.end();
        }, 1, 10s);
        return !with.empty() && a11y().press(app().pid(), with.front()["title"], button);
    }

    std::vector<nlohmann::json> requests_for(const std::string& path) {
        std::vector<nlohmann::json> found;
        for (const auto& r : service().requests())
            if (r.value("path", "") == path && !r.contains("event")) found.push_back(r);
        return found;
    }

    static ino_t inode(const fs::path& path) {
        struct stat st{};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // No box of the app appears within `window` after the check was asked.
    void expect_no_box_for(std::chrono::seconds window) {
        std::this_thread::sleep_for(window);
        ASSERT_TRUE(a11y().menus(app().pid())) << "the app is not on the accessibility bus";
        EXPECT_EQ(a11y().boxes(app().pid()), nlohmann::json::array());
        EXPECT_TRUE(display().find_windows(app().pid(), "^Update available$").empty());
    }
};

TEST_F(UpdateTest, ANewerVersionIsOfferedAtStartUpAndLaterChangesNothing) {
    auto update = release("0.1.4", "  Faster start.\n\nFewer surprises.  ");
    announce(update.manifest);
    serve_archive(update);
    service().start();
    auto before = inode(install / program);
    launch_installed();

    auto box = wait_for_box();
    ASSERT_TRUE(box) << "no box appeared";
    EXPECT_EQ((*box)["texts"], nlohmann::json::array({"Version 0.1.4 is available.\n\nFaster start.\n\nFewer "
                                                       "surprises.\n\nInstall it now and restart?"}));
    EXPECT_EQ((*box)["buttons"], nlohmann::json::array({"Later", "Update"}));
    EXPECT_TRUE(display().wait_for_window(app().pid(), "^Update available$", 10s)) << "the box's title";
    save_screenshot("update-offer-shown");

    ASSERT_TRUE(press("Later"));
    ASSERT_TRUE(wait_until([&] { return display().find_windows(app().pid(), "^Update available$").empty(); }, 30s));
    EXPECT_TRUE(app().process.running());
    EXPECT_EQ(inode(install / program), before);
    EXPECT_TRUE(requests_for("/releases/" + update.archive.filename().string()).empty()) << "nothing downloaded";
}

TEST_F(UpdateTest, UpdateInstallsTheReleaseAndTheAppComesBackFromTheInstall) {
    auto update = offer_release("0.1.4");
    auto old_binary = inode(install / program);
    auto& run = launch_installed();

    auto box = wait_for_box();
    ASSERT_TRUE(box) << "no box appeared";
    EXPECT_EQ((*box)["texts"], nlohmann::json::array({"Version 0.1.4 is available. Install it now and restart?"}));
    ASSERT_TRUE(press("Update"));

    // The install now holds the release, and the process runs its executable
    // (the same build here, so it offers 0.1.4 again once it is back).
    ASSERT_TRUE(wait_until([&] { return inode(install / program) != old_binary; }, 60s)) << "not installed";
    EXPECT_NE(read_file(install / (program + ".desktop")).find("X-Kestrova-Version=0.1.4"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return requests_for("/desktop/latest.json").size() >= 2; }, 60s))
        << "the app did not come back";
    // The old install is removed after the swap and before the restart: once
    // the app is back, and not as soon as the new program is in place.
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(install.parent_path())) beside.push_back(entry.path());
    EXPECT_EQ(beside, std::vector<fs::path>{install}) << "nothing left beside the install";
    EXPECT_TRUE(run.process.running());
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(run.pid()) + "/exe", ec);
    EXPECT_EQ(exe, install / program) << "runs the new executable, not a deleted one";
    EXPECT_EQ(inode(exe), inode(install / program));
    EXPECT_TRUE(wait_for_box()) << "the new run checks again";
    EXPECT_EQ(requests_for("/releases/" + update.archive.filename().string()).size(), 1u);
}

// The restart runs the executable afresh, which drops the signal handling
// of the old process: the new one sets it up again, and SIGTERM ends it as
// Quit does, also while its start-up offer is shown.
TEST_F(UpdateTest, AfterTheRestartSigtermStillEndsTheAppWithStatusZero) {
    auto update = offer_release("0.1.4");
    auto& run = launch_installed();
    ASSERT_TRUE(wait_for_box()) << "no box appeared";
    ASSERT_TRUE(press("Update"));
    ASSERT_TRUE(wait_until([&] { return requests_for("/desktop/latest.json").size() >= 2; }, 60s))
        << "the app did not come back";
    ASSERT_TRUE(wait_for_box()) << "the new run checks again";

    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    auto status = run.process.wait(30s);
    ASSERT_TRUE(status) << "the app still runs after SIGTERM";
    EXPECT_EQ(*status, 0) << run.stderr_text();
}

// The service's sign-in outlives the updater's restart: a cookie with
// Max-Age comes back with the new run, a session cookie does not.
TEST_F(UpdateTest, ACookieWithMaxAgeIsKeptAcrossTheUpdatersRestart) {
    auto update = offer_release("0.1.4");
    auto& run = launch_installed();
    ASSERT_TRUE(service().wait_for_event("load", 30s)) << "the service's root page did not report that it loaded";
    auto set = service().run_in_page("document.cookie = 'kept=day-long; Max-Age=86400; Secure; Path=/';"
                                     "document.cookie = 'session=this-run; Secure; Path=/';"
                                     "return document.cookie;");
    ASSERT_TRUE(set && (*set)["ok"] == true) << (set ? set->dump() : "no answer");
    ASSERT_EQ((*set)["value"], "kept=day-long; session=this-run");

    ASSERT_TRUE(wait_for_box()) << "no box appeared";
    ASSERT_TRUE(press("Update"));
    ASSERT_TRUE(wait_until([&] { return requests_for("/").size() >= 2; }, 90s)) << "the app did not come back";
    EXPECT_TRUE(run.process.running());
    auto roots = requests_for("/");
    EXPECT_EQ(roots[1]["headers"].value("cookie", ""), "kept=day-long") << "the new run's first request";
    ASSERT_TRUE(wait_until([&] { return service().events("load").size() >= 2; }, 30s));
    auto seen = service().run_in_page("return document.cookie;");
    ASSERT_TRUE(seen && (*seen)["ok"] == true) << (seen ? seen->dump() : "no answer");
    EXPECT_EQ((*seen)["value"], "kept=day-long");
}

TEST_F(UpdateTest, TheRunningVersionOnTheServerShowsNothing) {
    auto current = release("0.1.3", "");
    announce(current.manifest);
    service().start();
    launch_installed();
    ASSERT_TRUE(wait_until([&] { return !requests_for("/desktop/latest.json").empty(); }, 60s));
    expect_no_box_for(5s);
}

TEST_F(UpdateTest, AnUnreachableServerShowsNothing) {
    launch_installed();
    ASSERT_TRUE(wait_for_main_window());
    expect_no_box_for(8s);
    EXPECT_TRUE(app().process.running());
}

// The offline page is the app's own page in "main": it may check for an
// update and install it through its page commands. The test runs script in
// it through the engine's remote debugging server, since it loads nothing of the harness.
TEST_F(UpdateTest, TheOfflinePageChecksAndInstallsThroughItsPageCommands) {
    // The running version at start-up, so that no box comes; a root page
    // that never loads, so that the offline page takes the window at 20 s.
    auto current = release("0.1.3", "");
    auto update = release("0.1.4", "Faster start.");
    announce(current.manifest);
    serve_archive(update);
    auto stalled_root = Route::page("/", service_page("Kestrova"));
    stalled_root.delay = 600;
    service().set_route(stalled_root);
    service().start();
    auto old_binary = inode(install / program);
    PageDebugger debugger;
    auto& run = launch(install / program, debugger.env());
    ASSERT_TRUE(wait_until([&] { return !requests_for("/desktop/latest.json").empty(); }, 60s));

    ASSERT_TRUE(debugger.attach("kestrova://localhost/index.html", 90s)) << debugger.last_error();
    auto page = debugger.run("return {href: location.href, bridge: typeof window.__KESTROVA_IPC__};");
    ASSERT_TRUE(page && (*page)["ok"] == true) << (page ? page->dump() : debugger.last_error());
    ASSERT_EQ((*page)["value"]["bridge"], "object") << page->dump();

    announce(update.manifest);
    auto check = debugger.run("return await window.__KESTROVA_IPC__.invoke('updater:check', {});", 60s);
    ASSERT_TRUE(check && (*check)["ok"] == true) << (check ? check->dump() : debugger.last_error());
    const auto offer = (*check)["value"];
    EXPECT_EQ(offer["version"], "0.1.4") << offer.dump();
    EXPECT_EQ(offer["notes"], "Faster start.") << offer.dump();
    EXPECT_EQ(offer["date"], update.manifest["pub_date"]) << offer.dump();
    ASSERT_TRUE(offer["rid"].is_number_unsigned()) << offer.dump();
    EXPECT_EQ(inode(install / program), old_binary) << "a check installs nothing";

    auto installed = debugger.run("return await window.__KESTROVA_IPC__.invoke('updater:download_and_install', "
                                   "{rid: " + offer["rid"].dump() + "});",
                                   120s);
    ASSERT_TRUE(installed && (*installed)["ok"] == true) << (installed ? installed->dump() : debugger.last_error());
    EXPECT_EQ((*installed)["value"], nullptr);
    EXPECT_NE(inode(install / program), old_binary) << "not installed";
    EXPECT_NE(read_file(install / (program + ".desktop")).find("X-Kestrova-Version=0.1.4"), std::string::npos);
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(install.parent_path())) beside.push_back(entry.path());
    EXPECT_EQ(beside, std::vector<fs::path>{install}) << "nothing left beside the install";
    EXPECT_EQ(requests_for("/releases/" + update.archive.filename().string()).size(), 1u);
    // The page installs; restarting is the page's own choice.
    EXPECT_TRUE(run.process.running());
}

}  // namespace
}  // namespace e2e
