// Meeting detection from end to end: another program captures the microphone
// of a private PulseAudio server while the app runs; the app shows the
// meeting toast, and what the user does with it reaches the service's page in
// the main window and the settings file.
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

#include <pulse_server.hpp>

#include "accessibility.hpp"
#include "fixture.hpp"

namespace e2e {
namespace {

// The name the app gives a parecord process: its /proc comm name, which no
// naming rule changes.
const std::string capture_app = "parecord";

// The toast as the page lays it out, in window coordinates: the card starts
// 12 px from the left and 10 px from the top, is 64 px high, and its close
// button (20 x 20) sits centred on the card's top-left corner.
constexpr int card_left = 12, card_top = 10, card_height = 64;
constexpr int toast_width = 404, toast_height = 112;

// A service page that reports the meeting events it receives.
std::string meeting_page(const std::string& title) {
    return service_page(title, R"(<script>
for (const name of ['meeting-detected', 'meeting-ended']) {
  addEventListener('kestrova:' + name, (event) => window.kestrovaTest.observe({
    event: name, detail: event.detail, cancelable: event.cancelable }));
}
</script>)");
}

class MeetingDetection : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        pulse_ = std::make_unique<testing_support::PulseServer>();
    }

    void TearDown() override {
        // The capture and the audio server are children of this process too:
        // stopped and reaped here, before the harness stops what is left.
        capture_.reset();
        pulse_.reset();
        ShellTest::TearDown();
    }

    std::filesystem::path settings_path() { return home().config() / "ai.harvelin.meet" / "meeting-detect.json"; }

    // Serves the meeting page at the root and at /dashboard, starts the
    // service and the app on the private audio server, and waits for the
    // main window and the root page's load report.
    std::optional<WindowId> open_service_with_audio(Environment extra = {}) {
        service().set_route(Route::page("/", meeting_page("Kestrova e2e root")));
        service().set_route(Route::page("/dashboard", meeting_page("Kestrova e2e dashboard")));
        service().start();
        extra["PULSE_SERVER"] = pulse_->address();
        launch(BuildPaths::app(), extra);
        auto window = wait_for_main_window();
        if (!window) {
            ADD_FAILURE() << "no window titled \"Kestrova\" appeared";
            return std::nullopt;
        }
        if (!service().wait_for_event("load", 30s)) {
            ADD_FAILURE() << "the service's root page did not report that it loaded";
            return std::nullopt;
        }
        return window;
    }

    // The environment of the audio clients the test runs itself, so that
    // nothing of theirs lands in the machine's home folder.
    std::map<std::string, std::string> client_env() const {
        return {{"PULSE_SERVER", pulse_->address()},
                {"HOME", pulse_->dir().string()},
                {"XDG_CONFIG_HOME", (pulse_->dir() / "config").string()},
                {"XDG_RUNTIME_DIR", (pulse_->dir() / "run").string()}};
    }

    // The capture streams that the audio server lists.
    std::string capture_streams() const {
        const auto client = client_env();
        return run_command({"pactl", "list", "short", "source-outputs"}, Environment(client.begin(), client.end()), 10s).out;
    }

    // Starts parecord on the server's microphone; answers the wall-clock time
    // at which the server listed its stream, or nothing when it never did.
    std::optional<double> start_capture() {
        const double started = wall_seconds();
        capture_ = std::make_unique<testing_support::Capture>("mic", client_env());
        if (!wait_until([&] { return !capture_streams().empty(); }, 10s, 50ms)) {
            ADD_FAILURE() << "the audio server never listed parecord's capture stream";
            return std::nullopt;
        }
        std::cout << "the capture stream was listed " << wall_seconds() - started << " s after parecord started\n";
        return wall_seconds();
    }

    // Stops parecord; answers the wall-clock time at which it was gone.
    double stop_capture() {
        capture_.reset();
        const double stopped = wall_seconds();
        EXPECT_TRUE(wait_until([&] { return capture_streams().empty(); }, 5s, 50ms))
            << "the audio server still lists a capture stream after parecord ended";
        return stopped;
    }

    std::vector<WindowId> toast_windows() { return display().find_windows(app().pid(), "^Meeting Detected$"); }

    struct Toast {
        WindowId window;
        Rect geometry;
        double seen;  // wall clock
    };

    // Waits for the toast window, then until its card has slid in and shows:
    // the white of its icon square, 12 px into the card, or of the card
    // itself. Under Xvfb the web view's software compositing takes seconds
    // before the first frame, and the window is black until then.
    std::optional<Toast> wait_for_toast(std::chrono::milliseconds timeout) {
        std::optional<Toast> toast;
        wait_until([&] {
            auto windows = toast_windows();
            if (!windows.empty()) toast = Toast{windows.front(), display().geometry(windows.front()), wall_seconds()};
            return toast.has_value();
        }, timeout, 100ms);
        if (!toast) return std::nullopt;
        Image::Region white;
        bool card_in = wait_until([&] {
            white = display().grab(toast->window).find({0xff, 0xff, 0xff}, 12);
            return white.count > 400 && white.bounds.x >= card_left && white.bounds.x <= card_left + 14;
        }, 15s, 100ms);
        EXPECT_TRUE(card_in) << "the toast's card never showed in its window: " << white.count
                             << " white pixels from x " << white.bounds.x;
        std::cout << "the toast's card showed " << wall_seconds() - toast->seen << " s after its window\n";
        return toast;
    }

    bool wait_until_toast_gone(std::chrono::milliseconds timeout) {
        return wait_until([&] { return toast_windows().empty(); }, timeout, 100ms);
    }

    void move_pointer(int x, int y) {
        run_command({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)}, display().env(), 10s);
    }

    // The settings file as JSON; null when it is missing or does not parse.
    nlohmann::json settings() {
        return nlohmann::json::parse(read_file(settings_path()), nullptr, false);
    }

    std::vector<nlohmann::json> dashboard_requests() {
        std::vector<nlohmann::json> found;
        for (const auto& request : service().requests())
            if (request.contains("path") && request["path"].get<std::string>().starts_with("/dashboard"))
                found.push_back(request);
        return found;
    }

    std::unique_ptr<testing_support::PulseServer> pulse_;
    std::unique_ptr<testing_support::Capture> capture_;
};

TEST_F(MeetingDetection, ClickingTheToastOpensTheDashboardAndTheMeetingEnds30SecondsAfterTheCaptureStops) {
    ASSERT_TRUE(open_service_with_audio());
    const auto captured = start_capture();
    ASSERT_TRUE(captured);

    auto toast = wait_for_toast(15s);
    ASSERT_TRUE(toast) << "no meeting toast appeared while parecord captured the microphone";
    const double after = toast->seen - *captured;
    std::cout << "the toast appeared " << after << " s after the capture was listed\n";
    // Two polls 2 s apart must both see the capture.
    EXPECT_GE(after, 1.8) << "the toast came before a second poll could have confirmed the capture";
    EXPECT_LT(after, 10.0);
    EXPECT_EQ(toast_windows().size(), 1u);
    // No window manager: the work area is the whole screen.
    EXPECT_EQ(toast->geometry.x, Display::width - toast_width - 2);
    EXPECT_EQ(toast->geometry.y, 2);
    EXPECT_EQ(toast->geometry.width, toast_width);
    EXPECT_EQ(toast->geometry.height, toast_height);
    std::cout << "screenshot: " << save_screenshot("meeting-toast-shown").string() << "\n";
    EXPECT_TRUE(service().events("meeting-detected").empty()) << "the page heard of the meeting before the click";
    EXPECT_FALSE(std::filesystem::exists(settings_path())) << "a prompt was recorded before it was answered";

    const double before_click = wall_seconds();
    display().click(toast->geometry.x + toast_width / 2, toast->geometry.y + card_top + card_height / 2);

    auto detected = service().wait_for_event("meeting-detected", 10s);
    ASSERT_TRUE(detected) << "the page in the main window did not receive kestrova:meeting-detected";
    EXPECT_EQ((*detected)["data"]["detail"], (nlohmann::json{{"appName", capture_app}}));
    EXPECT_EQ((*detected)["data"]["cancelable"], true);
    EXPECT_EQ((*detected)["data"]["href"], service_root);

    const std::string dashboard = service_root + "dashboard?newMeeting=1&from=" + capture_app;
    auto dashboard_load = service().wait_for_observation([&](const nlohmann::json& record) {
        return record["data"].value("event", "") == "load" && record["data"].value("href", "") == dashboard;
    }, 10s);
    ASSERT_TRUE(dashboard_load) << "the main window did not go to " << dashboard;
    auto requests = dashboard_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/dashboard?newMeeting=1&from=" + capture_app);

    EXPECT_TRUE(wait_until_toast_gone(5s)) << "the toast stayed after the click";
    const auto recorded = settings();
    ASSERT_TRUE(recorded.is_object()) << "no readable settings file at " << settings_path();
    EXPECT_EQ(recorded["enabled"], true);
    EXPECT_EQ(recorded["last_prompt_app"], capture_app);
    ASSERT_TRUE(recorded["last_prompt_unix"].is_number_unsigned()) << recorded.dump();
    const auto prompt_time = recorded["last_prompt_unix"].get<std::uint64_t>();
    EXPECT_GE(prompt_time, static_cast<std::uint64_t>(before_click));
    EXPECT_LE(prompt_time, static_cast<std::uint64_t>(wall_seconds()) + 1);
    EXPECT_TRUE(service().events("meeting-ended", "").empty()) << "the meeting ended while parecord still captured";

    // The meeting ends once parecord has been gone for 30 s.
    const double stopped = stop_capture();
    auto ended = service().wait_for_event("meeting-ended", 45s, service_host, stopped);
    ASSERT_TRUE(ended) << "the page never received kestrova:meeting-ended";
    const double delay = (*ended)["t"].get<double>() - stopped;
    std::cout << "kestrova:meeting-ended came " << delay << " s after parecord stopped\n";
    EXPECT_EQ((*ended)["data"]["detail"], (nlohmann::json{{"appName", capture_app}}));
    EXPECT_EQ((*ended)["data"]["href"], dashboard);
    EXPECT_GE(delay, 28.0);
    EXPECT_LE(delay, 40.0);
    EXPECT_EQ(service().events("meeting-detected").size(), 1u);
    EXPECT_EQ(service().events("meeting-ended").size(), 1u);
    EXPECT_TRUE(toast_windows().empty()) << "a toast came back without any capture";
}

TEST_F(MeetingDetection, ASecondStartOfTheAppAddsNoSecondPromptForTheCapture) {
    ASSERT_TRUE(open_service_with_audio());
    ProcessOptions again;
    again.argv = {BuildPaths::app().string()};
    again.env = app_environment();
    again.env["PULSE_SERVER"] = pulse_->address();
    Process second(std::move(again));
    EXPECT_EQ(second.wait(20s), 0) << "the second start did not hand over to the first";

    ASSERT_TRUE(start_capture());
    ASSERT_TRUE(wait_for_toast(15s)) << "no meeting toast appeared while parecord captured the microphone";
    // Two more polls, for a second monitor's prompt to show had there been one.
    std::this_thread::sleep_for(4500ms);
    std::size_t prompts = 0;
    for (auto window : display().all_visible_windows())
        if (display().window_name(window) == "Meeting Detected") ++prompts;
    EXPECT_EQ(prompts, 1u);
}

// After a dismissal: the prompt is recorded, the page hears nothing and stays
// where it is.
class DismissedToast : public MeetingDetection {
protected:
    // Opens the service, starts the capture, waits for the toast and rests
    // the pointer on its card, which holds off the toast's own 20 s timer.
    std::optional<Toast> toast_under_pointer() {
        if (!open_service_with_audio() || !start_capture()) return std::nullopt;
        auto toast = wait_for_toast(15s);
        if (!toast) {
            ADD_FAILURE() << "no meeting toast appeared while parecord captured the microphone";
            return std::nullopt;
        }
        move_pointer(toast->geometry.x + toast_width / 2, toast->geometry.y + card_top + card_height / 2);
        std::this_thread::sleep_for(400ms);
        return toast;
    }

    void expect_dismissed_quietly(double dismissed) {
        ASSERT_TRUE(wait_until_toast_gone(3s)) << "the toast stayed after it was dismissed";
        std::cout << "the toast closed " << wall_seconds() - dismissed << " s after the dismissal\n";
        // The prompt is recorded in the cycle that answered it.
        ASSERT_TRUE(wait_until([&] { return settings().is_object(); }, 3s)) << "no settings file after the dismissal";
        const auto recorded = settings();
        EXPECT_EQ(recorded["enabled"], true);
        EXPECT_EQ(recorded["last_prompt_app"], capture_app);
        ASSERT_TRUE(recorded["last_prompt_unix"].is_number_unsigned()) << recorded.dump();
        EXPECT_GE(recorded["last_prompt_unix"].get<std::uint64_t>(), static_cast<std::uint64_t>(dismissed));

        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(service().events("meeting-detected", "").empty()) << "the page was told of a dismissed meeting";
        EXPECT_TRUE(dashboard_requests().empty()) << "the main window went to the dashboard after a dismissal";
        EXPECT_EQ(service().events("load", "").size(), 1u) << "the main window loaded a page again";
        EXPECT_TRUE(service().events("pagehide", "").empty()) << "the main window left its page";
        EXPECT_TRUE(toast_windows().empty()) << "the toast came back";
    }
};

TEST_F(DismissedToast, TheCloseButtonRecordsThePromptAndTellsThePageNothing) {
    auto toast = toast_under_pointer();
    ASSERT_TRUE(toast);
    // With the pointer on the card the close button shows on the card's
    // top-left corner: its grey X appears there.
    const Rect close_button{card_left - 7, card_top - 7, 20, 20};
    EXPECT_TRUE(wait_until([&] {
        return display().grab(toast->window).crop(close_button).find({0x61, 0x66, 0x6c}, 40).count > 4;
    }, 3s)) << "the close button does not show while the pointer is on the card";

    const double dismissed = wall_seconds();
    display().click(toast->geometry.x + close_button.x + close_button.width / 2,
                    toast->geometry.y + close_button.y + close_button.height / 2);
    expect_dismissed_quietly(dismissed);
}

TEST_F(DismissedToast, EscapeOnTheFocusedCardRecordsThePromptAndTellsThePageNothing) {
    ASSERT_TRUE(toast_under_pointer());
    // Keyboard focus follows the pointer; Tab puts the page's focus on the
    // card, which comes first in the tab order.
    display().key("Tab");
    std::this_thread::sleep_for(300ms);
    const double dismissed = wall_seconds();
    display().key("Escape");
    expect_dismissed_quietly(dismissed);
}

TEST_F(MeetingDetection, StaysSilentWhileDetectionIsSwitchedOffInTheSettingsFile) {
    const std::string switched_off = R"({"enabled": false})";
    std::filesystem::create_directories(settings_path().parent_path());
    write_file(settings_path(), switched_off);
    ASSERT_TRUE(open_service_with_audio());
    ASSERT_TRUE(start_capture());

    // Four poll intervals and more.
    EXPECT_FALSE(wait_until([&] { return !toast_windows().empty(); }, 8s, 200ms))
        << "a meeting toast appeared although detection is off";
    EXPECT_FALSE(capture_streams().empty()) << "parecord stopped capturing during the test";
    EXPECT_EQ(display().find_windows(app().pid()).size(), 1u) << "the app shows more than its main window";
    EXPECT_TRUE(service().events("meeting-detected", "").empty());
    EXPECT_EQ(read_file(settings_path()), switched_off) << "the settings file changed";
}

// The menu's check item switches detection as a user sees it: the mark, the
// settings file and whether a capture brings the toast.
class DetectionMenu : public WithAccessibility<MeetingDetection> {
protected:
    std::optional<bool> checked() { return a11y().checked(app().pid(), "Kestrova", "Detect meetings automatically"); }

    // Chooses the item, then waits for the mark and the file to agree on `on`.
    void click_and_expect(bool on) {
        ASSERT_TRUE(a11y().choose(app().pid(), {"Kestrova", "Detect meetings automatically"}));
        EXPECT_TRUE(wait_until([&] { return checked() == on; }, 10s)) << "the mark does not show " << on;
        EXPECT_TRUE(wait_until([&] { return settings().is_object() && settings()["enabled"] == on; }, 10s))
            << "the settings file holds " << read_file(settings_path());
    }
};

TEST_F(DetectionMenu, AClickSwitchesDetectionOnAndASecondClickOffAgain) {
    std::filesystem::create_directories(settings_path().parent_path());
    write_file(settings_path(), R"({"enabled": false})");
    ASSERT_TRUE(open_service_with_audio(AccessibilityBus::app_env()));
    ASSERT_TRUE(wait_until([&] { return checked().has_value(); }, 30s, 200ms)) << "no menu bar on the accessibility bus";
    EXPECT_EQ(checked(), false) << "the stored setting is off, yet the item carries its mark";

    click_and_expect(true);
    click_and_expect(false);
    // Off again: a capture brings no toast, over four polls and more.
    ASSERT_TRUE(start_capture());
    EXPECT_FALSE(wait_until([&] { return !toast_windows().empty(); }, 8s, 200ms))
        << "a meeting toast appeared although the menu switched detection off";

    // On: the same capture now brings the toast.
    click_and_expect(true);
    EXPECT_TRUE(wait_until([&] { return !toast_windows().empty(); }, 15s, 100ms))
        << "no meeting toast although the menu switched detection on";
    EXPECT_TRUE(a11y().boxes(app().pid()).empty()) << "the switch showed a box";
}

}  // namespace
}  // namespace e2e
