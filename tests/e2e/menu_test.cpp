// The menu bar of the main window, driven through the accessibility tree as
// a screen reader would: the detection switch, the Edit items on a service
// page, Check for Updates… and Quit.
#include <signal.h>

#include <cstdio>
#include <random>
#include <thread>

#include "accessibility.hpp"
#include "fixture.hpp"

namespace e2e {
namespace {

const std::string detect_item = "Detect meetings automatically";
const std::string check_item = "Check for Updates\u2026";
const std::string manifest_path = "/desktop/latest.json";

class MenuBar : public WithAccessibility<ShellTest> {
protected:
    std::filesystem::path settings_path() { return home().config() / "ai.harvelin.meet" / "meeting-detect.json"; }
    nlohmann::json settings() { return nlohmann::json::parse(read_file(settings_path()), nullptr, false); }

    // Serves `html` at the root, starts the service and the app (installed as
    // a release when `installed`) on the accessibility bus, and waits for the
    // page and for the menu bar.
    bool open_with_menu(const std::string& html, bool installed = false) {
        service().set_route(Route::page("/", html));
        service().start();
        launch(installed ? install_release() : BuildPaths::app(), AccessibilityBus::app_env());
        if (!wait_for_main_window()) {
            ADD_FAILURE() << "no window titled \"Kestrova\" appeared";
            return false;
        }
        if (!service().wait_for_event("load", 30s)) {
            ADD_FAILURE() << "the service's root page did not report that it loaded";
            return false;
        }
        if (!wait_until([&] { return a11y().menus(app().pid()).has_value(); }, 30s, 200ms)) {
            ADD_FAILURE() << "the app's menu bar never showed on the accessibility bus";
            return false;
        }
        return true;
    }

    std::optional<bool> detect_checked() { return a11y().checked(app().pid(), "Kestrova", detect_item); }
};

TEST_F(MenuBar, ShowsTheMenusInOrderWithTheProgramsItems) {
    ASSERT_TRUE(open_with_menu(service_page("Kestrova e2e menu")));
    auto menus = a11y().menus(app().pid());
    ASSERT_TRUE(menus);
    std::vector<std::string> titles;
    for (const auto& m : *menus) titles.push_back(m["name"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"Kestrova", "Edit", "Window"}));
    auto entries = [&](std::size_t menu) {
        std::vector<std::string> shown;
        for (const auto& item : (*menus)[menu]["items"])
            shown.push_back(item["kind"].get<std::string>() + " " + item["name"].get<std::string>() +
                            (item["enabled"] == true ? "" : " (disabled)"));
        return shown;
    };
    // Services, Hide, Hide Others and Show All mean nothing here and are left
    // out; the standard items carry GTK's own titles.
    EXPECT_EQ(entries(0), (std::vector<std::string>{"item About", "separator ", "item Check for Updates\u2026",
                                                    "check " + detect_item, "separator ", "item Quit"}))
        << menus->dump();
    EXPECT_EQ(entries(1), (std::vector<std::string>{"item Undo", "item Redo", "separator ", "item Cut", "item Copy",
                                                    "item Paste", "separator ", "item Select All"}))
        << menus->dump();
    EXPECT_EQ(entries(2), (std::vector<std::string>{"item Minimize", "item Maximize", "separator ", "item Fullscreen",
                                                    "separator ", "item Close"}))
        << menus->dump();
}

TEST_F(MenuBar, WithoutASettingsFileDetectionIsCheckedAndAClickTurnsItOff) {
    ASSERT_TRUE(open_with_menu(service_page("Kestrova e2e menu")));
    EXPECT_EQ(detect_checked(), true);
    EXPECT_FALSE(std::filesystem::exists(settings_path()));

    ASSERT_TRUE(a11y().choose(app().pid(), {"Kestrova", detect_item}));
    EXPECT_TRUE(wait_until([&] { return detect_checked() == false; }, 10s)) << "the mark stayed";
    ASSERT_TRUE(wait_until([&] { return settings().is_object(); }, 10s)) << "no settings file after the click";
    EXPECT_EQ(settings()["enabled"], false);
    EXPECT_TRUE(a11y().boxes(app().pid()).empty()) << "a box came with the switch";
}

TEST_F(MenuBar, EditCopyAndPasteWorkOnAServicePagesTextField) {
    ASSERT_TRUE(open_with_menu(service_page("Kestrova e2e edit", R"(<input id="from" value="kestrova clipboard text">
<input id="to" value="">)")));
    auto selected = service().run_in_page(
        "const from = document.getElementById('from'); from.focus(); from.select(); return document.activeElement.id;");
    ASSERT_TRUE(selected && (*selected)["ok"] == true) << (selected ? selected->dump() : "no answer");
    ASSERT_TRUE(a11y().choose(app().pid(), {"Edit", "Copy"}));

    auto focused = service().run_in_page(
        "const to = document.getElementById('to'); to.focus(); return document.activeElement.id;");
    ASSERT_TRUE(focused && (*focused)["value"] == "to") << (focused ? focused->dump() : "no answer");
    ASSERT_TRUE(a11y().choose(app().pid(), {"Edit", "Paste"}));

    std::string pasted;
    EXPECT_TRUE(wait_until([&] {
        auto value = service().run_in_page("return document.getElementById('to').value;");
        pasted = value && (*value)["ok"] == true ? (*value)["value"].get<std::string>() : "";
        return pasted == "kestrova clipboard text";
    }, 10s, 200ms)) << "the field holds \"" << pasted << "\"";
}

// Check for Updates… against the service's update endpoint. The app starts
// with the endpoint answering as the case sets it up, and waits until its
// start-up check has asked, so that the boxes a case reads come from the menu.
class UpdateMenu : public MenuBar {
protected:
    static Route manifest(const std::string& version) {
        Route r;
        r.path = manifest_path;
        r.content_type = "application/json";
        r.body = nlohmann::json{{"version", version},
                                {"url", "https://" + service_host + "/releases/kestrova-" + version + ".tar.gz"},
                                {"signature", "not checked before the user accepts"}}
                     .dump();
        return r;
    }
    static Route not_found() {
        Route r;
        r.path = manifest_path;
        r.status = 404;
        r.content_type = "text/plain; charset=utf-8";
        r.body = "not found\n";
        return r;
    }

    std::size_t manifest_requests() {
        std::size_t n = 0;
        for (const auto& r : service().requests())
            if (r.value("path", "") == manifest_path && !r.contains("event")) ++n;
        return n;
    }

    bool open_after_startup_check(const Route& endpoint) {
        service().set_route(endpoint);
        if (!open_with_menu(service_page("Kestrova e2e updates"), true)) return false;
        if (!wait_until([&] { return manifest_requests() >= 1; }, 60s, 200ms)) {
            ADD_FAILURE() << "the start-up check never asked for " << manifest_path;
            return false;
        }
        return true;
    }

    // The app's windows titled `title`, once there are `count` of them.
    std::size_t windows_titled(const std::string& title, std::size_t count) {
        const std::string pattern = "^" + title + "$";
        std::size_t seen = 0;
        wait_until([&] {
            seen = display().find_windows(app().pid(), pattern).size();
            return seen >= count;
        }, 30s, 200ms);
        return seen;
    }

    // The app's boxes whose only text is `text`, once there are `count` of them.
    std::vector<nlohmann::json> boxes_saying(const std::string& text, std::size_t count) {
        return a11y().wait_for_boxes(
            app().pid(), [&](const nlohmann::json& box) { return box["texts"] == nlohmann::json::array({text}); },
            count, 60s);
    }
};

TEST_F(UpdateMenu, TheRunningVersionOnTheServerSaysItIsTheLatest) {
    ASSERT_TRUE(open_after_startup_check(manifest("0.1.3")));
    EXPECT_TRUE(a11y().boxes(app().pid()).empty()) << "the start-up check showed a box";
    // The main window may carry the same title as the box.
    const auto before = display().find_windows(app().pid(), "^Kestrova$").size();

    ASSERT_TRUE(a11y().choose(app().pid(), {"Kestrova", check_item}));
    auto shown = boxes_saying("You're on the latest version.", 1);
    ASSERT_EQ(shown.size(), 1u) << a11y().boxes(app().pid()).dump();
    EXPECT_EQ(shown[0]["buttons"], nlohmann::json::array({"OK"}));
    EXPECT_EQ(windows_titled("Kestrova", before + 1), before + 1) << "no box titled \"Kestrova\"";
    EXPECT_EQ(manifest_requests(), 2u);
}

TEST_F(UpdateMenu, AMissingManifestSaysWhereToDeployIt) {
    ASSERT_TRUE(open_after_startup_check(not_found()));
    EXPECT_TRUE(a11y().boxes(app().pid()).empty()) << "the start-up check showed a box";

    ASSERT_TRUE(a11y().choose(app().pid(), {"Kestrova", check_item}));
    auto shown = boxes_saying("Could not reach the update server. Deploy public/desktop/latest.json to " +
                                  service_host + ", then try again.",
                              1);
    ASSERT_EQ(shown.size(), 1u) << a11y().boxes(app().pid()).dump();
    EXPECT_EQ(shown[0]["buttons"], nlohmann::json::array({"OK"}));
    EXPECT_EQ(windows_titled("Couldn't check for updates", 1), 1u);
    EXPECT_TRUE(app().process.running());
}

TEST_F(UpdateMenu, AnAppOutsideAReleaseFolderChecksNothingAndSaysWhy) {
    // The build's own executable: its folder is no release and is never swapped.
    service().set_route(manifest("0.1.4"));
    ASSERT_TRUE(open_with_menu(service_page("Kestrova e2e updates")));
    ASSERT_TRUE(a11y().choose(app().pid(), {"Kestrova", check_item}));
    auto shown = boxes_saying("Failed to determine updater package extract path.", 1);
    ASSERT_EQ(shown.size(), 1u) << a11y().boxes(app().pid()).dump();
    EXPECT_EQ(windows_titled("Couldn't check for updates", 1), 1u);
    EXPECT_EQ(a11y().boxes(app().pid()).size(), 1u) << "the start-up check showed a box: " << a11y().boxes(app().pid()).dump();
    EXPECT_EQ(manifest_requests(), 0u);
}

TEST_F(UpdateMenu, TwoQuickChecksShowTwoOffers) {
    ASSERT_TRUE(open_after_startup_check(not_found()));
    service().set_route(manifest("0.1.4"));

    ASSERT_TRUE(a11y().choose(app().pid(), {"Kestrova", check_item}));
    ASSERT_TRUE(a11y().choose(app().pid(), {"Kestrova", check_item}));
    auto offers = boxes_saying("Version 0.1.4 is available. Install it now and restart?", 2);
    ASSERT_EQ(offers.size(), 2u) << a11y().boxes(app().pid()).dump();
    for (const auto& offer : offers) EXPECT_EQ(offer["buttons"], nlohmann::json::array({"Later", "Update"}));
    EXPECT_EQ(windows_titled("Update available", 2), 2u);
    EXPECT_EQ(manifest_requests(), 3u);
}

TEST_F(MenuBar, QuitEndsTheAppWithStatusZero) {
    ASSERT_TRUE(open_with_menu(service_page("Kestrova e2e quit")));
    ASSERT_TRUE(a11y().choose(app().pid(), {"Kestrova", "Quit"}));
    auto status = app().process.wait(15s);
    ASSERT_TRUE(status) << "the app still runs after Quit";
    EXPECT_EQ(*status, 0) << app().stderr_text();
}

// Quit from the menu at a moment drawn at random while the app starts, while
// an update check waits for the server and while an update downloads: the
// app ends with status 0 whatever its background tasks were doing.
enum class Moment { start_up, update_check, download, offer_shown };

std::string moment_name(Moment m) {
    switch (m) {
        case Moment::start_up: return "StartUp";
        case Moment::update_check: return "UpdateCheck";
        case Moment::download: return "Download";
        case Moment::offer_shown: return "OfferShown";
    }
    return "Unknown";
}
void PrintTo(Moment m, std::ostream* out) { *out << moment_name(m); }

class EndDuring : public UpdateMenu {
protected:
    static Route stalled(Route r) {
        r.delay = 600;  // the answer never comes while the case runs
        return r;
    }

    std::size_t requests_to(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : service().requests())
            if (r.value("path", "") == path && !r.contains("event")) ++n;
        return n;
    }

    // A pause of up to `most`, drawn at random and reported with a failure.
    void wait_a_random_while(std::chrono::milliseconds most) {
        std::random_device seed;
        auto pause = std::chrono::milliseconds(std::uniform_int_distribution<long>(0, most.count())(seed));
        RecordProperty("quit_after_ms", static_cast<int>(pause.count()));
        std::fprintf(stderr, "quitting after %ld ms\n", static_cast<long>(pause.count()));
        std::this_thread::sleep_for(pause);
    }

    // Starts the app and brings it to `moment`.
    void reach(Moment moment) {
        const std::string archive = "/releases/kestrova-0.1.4.tar.gz";
        service().set_route(Route::page("/", service_page("Kestrova e2e quit")));
        switch (moment) {
            case Moment::start_up:
                service().set_route(stalled(manifest("0.1.4")));
                service().start();
                launch(install_release(), AccessibilityBus::app_env());
                ASSERT_TRUE(wait_until([&] { return a11y().menus(app().pid()).has_value(); }, 60s, 50ms))
                    << "the menu bar never showed on the accessibility bus";
                wait_a_random_while(1500ms);
                break;
            case Moment::update_check:
                service().set_route(stalled(manifest("0.1.4")));
                ASSERT_TRUE(open_with_menu(service_page("Kestrova e2e quit"), true));
                ASSERT_TRUE(wait_until([&] { return manifest_requests() >= 1; }, 60s, 50ms));
                wait_a_random_while(1000ms);
                break;
            case Moment::download:
            case Moment::offer_shown: {
                service().set_route(manifest("0.1.4"));
                Route download;
                download.path = archive;
                download.content_type = "application/octet-stream";
                download.body = "never sent";
                service().set_route(stalled(download));
                ASSERT_TRUE(open_with_menu(service_page("Kestrova e2e quit"), true));
                auto offers = boxes_saying("Version 0.1.4 is available. Install it now and restart?", 1);
                ASSERT_EQ(offers.size(), 1u) << a11y().boxes(app().pid()).dump();
                if (moment == Moment::offer_shown) break;
                ASSERT_TRUE(a11y().press(app().pid(), offers[0]["title"], "Update")) << offers[0].dump();
                ASSERT_TRUE(wait_until([&] { return requests_to(archive) >= 1; }, 60s, 50ms)) << "no download began";
                wait_a_random_while(1000ms);
                break;
            }
        }
    }
};

class QuitDuring : public EndDuring, public testing::WithParamInterface<Moment> {};

TEST_P(QuitDuring, QuitEndsTheAppWithStatusZero) {
    ASSERT_NO_FATAL_FAILURE(reach(GetParam()));
    ASSERT_TRUE(a11y().choose(app().pid(), {"Kestrova", "Quit"}));
    auto status = app().process.wait(30s);
    ASSERT_TRUE(status) << "the app still runs after Quit";
    EXPECT_EQ(*status, 0) << app().stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Moments, QuitDuring,
                         testing::Values(Moment::start_up, Moment::update_check, Moment::download),
                         [](const testing::TestParamInfo<Moment>& info) { return moment_name(info.param); });

// The signals a session sends as it ends (SIGTERM, SIGINT, SIGHUP) end the app
// as Quit does: while an update check waits for a server that never answers,
// while an update downloads and while the update's offer is shown, the app
// ends with status 0, its threads stopped within the app's limit (none is
// named as left running), and none of its web engine's processes is left.
class SignalDuring : public EndDuring, public testing::WithParamInterface<std::tuple<Moment, int>> {
protected:
    // The processes the app started (the web engine's), below it.
    std::vector<pid_t> helpers() {
        auto tree = testing_support::process_tree(app().pid());
        return std::vector<pid_t>(tree.begin() + (tree.empty() ? 0 : 1), tree.end());
    }
    static bool gone(pid_t pid) {
        auto stat = testing_support::read_stat(pid);
        return !stat || stat->state == 'Z';
    }
};

TEST_P(SignalDuring, TheSignalEndsTheAppAsQuitDoes) {
    const auto [moment, signal] = GetParam();
    ASSERT_NO_FATAL_FAILURE(reach(moment));
    const auto left = helpers();
    ASSERT_FALSE(left.empty()) << "the app has no web engine process";

    ASSERT_EQ(::kill(app().pid(), signal), 0);
    auto status = app().process.wait(30s);
    ASSERT_TRUE(status) << "the app still runs after the signal";
    EXPECT_EQ(*status, 0) << app().stderr_text();
    EXPECT_EQ(app().stderr_text().find("still running"), std::string::npos) << app().stderr_text();
    std::vector<pid_t> remaining;
    wait_until([&] {
        remaining.clear();
        for (pid_t pid : left)
            if (!gone(pid)) remaining.push_back(pid);
        return remaining.empty();
    }, 30s);
    EXPECT_TRUE(remaining.empty()) << remaining.size() << " of the app's " << left.size()
                                   << " web engine processes are left";
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGTERM: return "Term";
        case SIGINT: return "Int";
        case SIGHUP: return "Hup";
    }
    return std::to_string(signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuring,
                         testing::Combine(testing::Values(Moment::update_check, Moment::download, Moment::offer_shown),
                                          testing::Values(SIGTERM, SIGINT, SIGHUP)),
                         [](const testing::TestParamInfo<std::tuple<Moment, int>>& info) {
                             return moment_name(std::get<0>(info.param)) + signal_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace e2e
