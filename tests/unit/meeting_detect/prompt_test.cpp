/*
 * Tests the record prompt. show_toast builds the toast window and places it on a monitor.
 * ask_to_record waits on a reply armed in TOAST_REPLY that meeting_toast_action answers.
 * prompt_on_main is the message-box fallback, and answer_channel carries one answer between
 * threads. Each test runs ask_to_record on a separate thread while the test plays the page's part,
 * and it waits until the reply is armed before acting.
 */
#include "meeting_detect/prompt.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "framework/base/log.hpp"
#include "recording_backend.hpp"

using namespace std::chrono_literals;
using Kind = framework::WindowRequest::Kind;

namespace {

// A value in TOAST_REPLY means a prompt is waiting for the toast's answer.
bool toast_reply_armed() { return meeting_detect::TOAST_REPLY.lock()->has_value(); }

class Prompt : public testing::Test {
protected:
    // Clears any log sink a test installed, since that sink captures a local vector.
    void TearDown() override { framework::log::set_sink({}); }

    // Runs ask_to_record on a thread of its own, as the monitor thread does.
    std::future<bool> ask(std::chrono::steady_clock::duration limit = 10s) {
        return std::async(std::launch::async,
                          [this, limit] { return meeting_detect::ask_to_record(app, "Zoom", limit); });
    }
    // Waits until the toast is built and its prompt waits for the answer.
    void wait_for_toast() {
        // Retries every 1 ms for up to 5000 tries until exactly one window is built and the reply
        // is armed. An action sent before the reply is armed finds no prompt and counts for
        // nothing.
        for (int i = 0; i < 5000 && !(backend->built_windows().size() == 1 && toast_reply_armed()); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(backend->built_windows().size(), 1u);
    }
    // Close requests aimed at the toast window, in the order they were issued.
    std::vector<testing_support::RecordedRequest> toast_closes() {
        std::vector<testing_support::RecordedRequest> out;
        for (const auto& r : backend->requests())
            if (r.label == "meeting-toast" && r.kind == Kind::close) out.push_back(r);
        return out;
    }

    std::shared_ptr<testing_support::RecordingBackend> backend = std::make_shared<testing_support::RecordingBackend>();
    framework::AppHandle app{backend};
};

TEST_F(Prompt, TheToastWindowIsBuiltAsTheCompactAlwaysOnTopCard) {
    backend->primary = framework::Monitor{1.0, 0, 0, 1920, 1080};
    // The 1920-wide primary monitor at scale 1 puts the 404-wide card at x = 1920 - 404 - 2 = 1514
    // and y = 0 + 2. The name reaches the page as JSON in an init script, so quote, backslash and
    // newline are escaped.
    ASSERT_TRUE(meeting_detect::show_toast(app, "Bob's \"Meet\" \\\n"));
    auto built = backend->built_windows();
    ASSERT_EQ(built.size(), 1u);
    const auto& o = built[0].options;
    EXPECT_EQ(o.label, "meeting-toast");
    EXPECT_EQ(o.url.kind, framework::WindowUrl::Kind::app_path);
    EXPECT_EQ(o.url.path, "meeting-toast.html");
    EXPECT_EQ(o.title, "Meeting Detected");
    EXPECT_EQ(o.width, 404);
    EXPECT_EQ(o.height, 112);
    EXPECT_EQ(o.x, 1514);
    EXPECT_EQ(o.y, 2);
    EXPECT_FALSE(o.resizable);
    EXPECT_FALSE(o.minimizable);
    EXPECT_FALSE(o.maximizable);
    EXPECT_FALSE(o.decorations);
    EXPECT_TRUE(o.transparent);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_FALSE(o.focused);
    EXPECT_TRUE(o.visible);
    EXPECT_TRUE(o.visible_on_all_workspaces);
    EXPECT_FALSE(o.shadow);
    EXPECT_TRUE(o.accept_first_mouse);
    EXPECT_EQ(built[0].main_frame_scripts,
              std::vector<std::string>{"window.__KESTROVA_TOAST__ = {\"appName\":\"Bob's \\\"Meet\\\" \\\\\\n\"};"});
}

// Expected x and y for a given cursor, monitor under the cursor and primary monitor, any of which
// may be absent.
struct PlacementCase {
    const char* name;
    std::optional<framework::PhysicalPosition> cursor;
    std::optional<framework::Monitor> under_cursor;
    std::optional<framework::Monitor> primary;
    double x, y;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class Placement : public testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, PutsTheToastInTheTopRightOfTheWorkArea) {
    const auto& c = GetParam();
    auto backend = std::make_shared<testing_support::RecordingBackend>();
    backend->cursor = c.cursor;
    // Ignores the coordinates and returns the case's monitor, or none.
    backend->monitor_at = [&](double, double) { return c.under_cursor; };
    backend->primary = c.primary;
    framework::AppHandle app{backend};
    ASSERT_TRUE(meeting_detect::show_toast(app, "Zoom"));
    auto options = backend->built_windows().at(0).options;
    EXPECT_EQ(options.x, c.x);
    EXPECT_EQ(options.y, c.y);
}

// The retina monitor at scale 2 is 1440 logical pixels wide, which gives x = 1440 - 404 - 2 = 1034
// and y = 50 / 2 + 2 = 27. The monitor left of the primary gives x = -1920 + 1920 - 406 = -406 and
// y = 25 + 2 = 27. With no cursor, or no monitor at the cursor, the primary is used, and with no
// monitor at all the card goes to (2, 2).
const framework::Monitor retina{2.0, 0, 50, 2880, 1800};
const framework::Monitor left_of_primary{1.0, -1920, 25, 1920, 1055};

INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    testing::Values(
        PlacementCase{"monitor_under_the_cursor", framework::PhysicalPosition{100, 100}, retina, left_of_primary, 1034, 27},
        PlacementCase{"monitor_left_of_the_primary", framework::PhysicalPosition{-5, 5}, left_of_primary, retina, -406, 27},
        PlacementCase{"no_monitor_at_the_cursor", framework::PhysicalPosition{9999, 9999}, std::nullopt, retina, 1034, 27},
        PlacementCase{"no_cursor", std::nullopt, left_of_primary, retina, 1034, 27},
        PlacementCase{"no_monitor_at_all", std::nullopt, std::nullopt, std::nullopt, 2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Prompt, RecordFromThePageAnswersYesAndClosesTheToast) {
    auto answer = ask();
    wait_for_toast();
    meeting_detect::meeting_toast_action(app, "record");
    // A record action answers yes, disarms the reply and closes the toast.
    EXPECT_TRUE(answer.get());
    EXPECT_FALSE(toast_reply_armed());
    EXPECT_FALSE(backend->has_window("meeting-toast"));
    EXPECT_FALSE(toast_closes().empty());
}

class OtherActions : public Prompt, public testing::WithParamInterface<const char*> {};

// Any action other than exactly "record" answers no, including a different case or a trailing
// space. The answer comes long before the 60 s limit.
TEST_P(OtherActions, AnswerNoAtOnce) {
    auto answer = ask(60s);
    wait_for_toast();
    auto started = std::chrono::steady_clock::now();
    meeting_detect::meeting_toast_action(app, GetParam());
    EXPECT_FALSE(answer.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(toast_reply_armed());
}

INSTANTIATE_TEST_SUITE_P(Actions, OtherActions, testing::Values("dismiss", "Record", "", "record "));

TEST_F(Prompt, OnlyTheFirstAnswerCounts) {
    auto answer = ask();
    wait_for_toast();
    // The dismiss is taken as the answer, and the later record changes nothing.
    meeting_detect::meeting_toast_action(app, "dismiss");
    meeting_detect::meeting_toast_action(app, "record");
    EXPECT_FALSE(answer.get());
}

TEST_F(Prompt, NoAnswerWithinTheLimitIsNoAndALateAnswerReachesNobody) {
    // With no action within 50 ms, the answer is no, the reply is disarmed and the toast is closed
    // once.
    auto answer = ask(50ms);
    EXPECT_FALSE(answer.get());
    EXPECT_FALSE(toast_reply_armed());
    EXPECT_EQ(toast_closes().size(), 1u);
    // A late "record" finds no prompt; it cannot count for the next one.
    meeting_detect::meeting_toast_action(app, "record");
    auto next = ask(50ms);
    EXPECT_FALSE(next.get());
}

TEST_F(Prompt, AnActionWithoutAPromptOnlyClosesTheToast) {
    backend->add_window("meeting-toast");
    // With no prompt waiting, an action only closes the toast, and only if the window exists.
    meeting_detect::meeting_toast_action(app, "record");
    EXPECT_EQ(toast_closes().size(), 1u);
    meeting_detect::meeting_toast_action(app, "record");  // no window: nothing to close
    EXPECT_EQ(toast_closes().size(), 1u);
}

TEST_F(Prompt, AnEarlierToastIsClosedBeforeTheNewOneIsBuilt) {
    backend->add_window("meeting-toast");
    auto answer = ask();
    wait_for_toast();
    // A toast left from before is closed before the new one is built. A window added directly does
    // not count among the built windows.
    EXPECT_EQ(toast_closes().size(), 1u);
    meeting_detect::meeting_toast_action(app, "record");
    EXPECT_TRUE(answer.get());
}

TEST_F(Prompt, AToastThatCannotBeBuiltFallsBackToAMessageBox) {
    std::vector<std::string> warnings;
    framework::log::set_sink([&](framework::log::Level, std::string_view target, std::string_view text) {
        warnings.push_back(std::string(target) + " | " + std::string(text));
    });
    // Building the toast fails, so a warning is logged and a message box asks instead. The toast
    // reply is never armed, and no toast close is requested.
    backend->build_error = "no display";
    bool armed_during_box = true;
    backend->answer_message_box = [&](const framework::MessageBox&) {
        armed_during_box = toast_reply_armed();
        return true;
    };
    EXPECT_TRUE(meeting_detect::ask_to_record(app, "Bob's Meet", 10s));
    EXPECT_FALSE(armed_during_box);
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "app_lib::meeting_detect | meeting toast failed, falling back to a dialog: no display"});
    auto boxes = backend->message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Meeting detected");
    EXPECT_EQ(boxes[0].message, "Bob's Meet is using your microphone.\n\nOpen Kestrova to capture this meeting?");
    EXPECT_EQ(boxes[0].buttons, (std::pair<std::string, std::string>{"Open notes", "Not now"}));
    EXPECT_TRUE(toast_closes().empty());
}

TEST_F(Prompt, TheMessageBoxAnswersNoWhenDeclined) {
    EXPECT_FALSE(meeting_detect::prompt_on_main(app, "Zoom", 10s));  // the box closes with "Not now"
    EXPECT_EQ(backend->message_boxes().size(), 1u);
}

TEST_F(Prompt, AMessageBoxLeftOpenPastTheLimitIsNoAndItsLateAnswerIsDropped) {
    std::promise<void> release;
    auto released = release.get_future().share();
    backend->answer_message_box = [released](const framework::MessageBox&) {
        released.wait();
        return true;
    };
    // The box handler blocks until it is released, so the 50 ms limit expires first and the answer
    // is no. The late yes, delivered once the main thread is drained, reaches nobody.
    EXPECT_FALSE(meeting_detect::prompt_on_main(app, "Zoom", 50ms));
    release.set_value();
    backend->drain_main_thread();
    EXPECT_EQ(backend->message_boxes().size(), 1u);
}

// A backend whose event loop no longer takes tasks.
class ClosedLoopBackend : public testing_support::RecordingBackend {
public:
    // Refuses every task, as an event loop that has ended would.
    framework::Result<void> run_on_main_thread(std::function<void()>) override {
        return framework::Error{"the event loop has ended"};
    }
};

TEST(PromptOnMain, AnEventLoopThatTakesNoTaskAnswersNoAtOnce) {
    auto backend = std::make_shared<ClosedLoopBackend>();
    framework::AppHandle app{backend};
    auto started = std::chrono::steady_clock::now();
    // When the task cannot be queued, the answer is no at once, well before the 60 s limit, and no
    // box is shown.
    EXPECT_FALSE(meeting_detect::prompt_on_main(app, "Zoom", 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_TRUE(backend->message_boxes().empty());
}

TEST(AnswerChannel, KeepsOneValueAndReportsADroppedSender) {
    // The channel holds one value: a second send fails, and the stored value survives the sender
    // being dropped.
    auto [sender, receiver] = meeting_detect::answer_channel();
    EXPECT_TRUE(sender.send(true));
    EXPECT_FALSE(sender.send(false));  // the slot is taken
    { auto gone = std::move(sender); }
    EXPECT_EQ(receiver.receive_for(1s), true);  // stored before the sender went

    auto [sender2, receiver2] = meeting_detect::answer_channel();
    auto started = std::chrono::steady_clock::now();
    { auto gone = std::move(sender2); }
    // A sender dropped with no value ends the wait at once with no answer instead of waiting out
    // the 60 s.
    EXPECT_EQ(receiver2.receive_for(60s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    std::optional<meeting_detect::AnswerSender> orphan;
    {
        auto [s, r] = meeting_detect::answer_channel();
        orphan.emplace(std::move(s));
    }
    // Sending after the receiver has been destroyed fails.
    EXPECT_FALSE(orphan->send(true));  // the receiver is gone
}

}  // namespace
