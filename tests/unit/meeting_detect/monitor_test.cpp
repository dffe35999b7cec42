/*
 * Tests the meeting-detection monitor at three levels. The first is the monitor_cycle decision,
 * fed scripted polls and clock readings. The second is record_prompt with its cool-down rule and
 * settings file. The third is monitor_step and monitor_loop, driven through injected dependencies:
 * a fixed process system, a recording window backend, settable clocks, and ask and save hooks.
 * Each scenario runs one MonitorState through its steps and feeds every prompt's answer back
 * through record_prompt, so later steps see the state that answer leaves. Every fixture writes
 * under a temp directory named with the process id and removes it afterwards.
 */
#include "meeting_detect/monitor.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "framework/base/log.hpp"
#include "framework/base/tasks.hpp"
#include "platform/fixed_system.hpp"
#include "recording_backend.hpp"

namespace fs = std::filesystem;
using meeting_detect::Instant;
using meeting_detect::MicrophoneUser;
using meeting_detect::MonitorState;
using meeting_detect::PollResult;
using meeting_detect::UnixSeconds;
using Kind = framework::WindowRequest::Kind;

namespace {

// Returns one hour past the steady clock's zero plus the given seconds, so no test instant lands
// on the zero point. The fractional input survives the cast, so at(29.999) and at(30.0) are 1 ms
// apart and the end-of-meeting scenario can probe the 30-second edge.
Instant at(double seconds) {
    return Instant{} + std::chrono::hours(1) +
           std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(seconds));
}

// A successful poll result carrying the given list of microphone users, in the order listed;
// failed() gives an error result instead.
PollResult users(std::vector<MicrophoneUser> list) { return list; }
PollResult failed() { return framework::Error{"AudioObjectGetPropertyDataSize failed: 2"}; }

// Pid 500 matches the process that MonitorStep adds to the fixed system, so the fixture's polls
// report this same user.
const MicrophoneUser zoom{"Zoom", 500};
const MicrophoneUser slack{"Slack", 400};

// One call to monitor_cycle. A wall value of std::nullopt models a wall clock that reads before
// the epoch.
struct Step {
    double at;                   // monotonic seconds
    UnixSeconds wall;            // wall clock
    PollResult poll;
    // The ended and prompted app names the cycle must report; an empty value means none is
    // expected.
    std::optional<std::string> ended;
    std::optional<std::string> prompt;
    // Passed to record_prompt only when the step's cycle actually reports a prompt.
    bool accept = false;         // the answer, when the step prompts
};

// The state a scenario starts from: an optional earlier prompt time and an optional meeting
// already marked active, followed by its steps.
struct Scenario {
    const char* name;
    std::optional<std::uint64_t> last_prompt_unix;
    std::optional<std::string> active_app;
    std::vector<Step> steps;
};

// Makes gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

std::vector<Scenario> scenarios() {
    // Steps stamped t - 1000 record their prompt at that time, so by t the 900-second cool-down
    // has passed. Any missing prompt after that must come from the prompted-app block, not the
    // cool-down. In the cool-down case, a last prompt at t - 899 blocks at t (899 seconds elapsed)
    // and allows at t + 1 (900 seconds). A last prompt at t + 5000 blocks at t + 5899 and allows
    // at t + 5900.
    const UnixSeconds t = 1'700'000'000;
    // A prompt needs two polls of the same name and pid in first place, and later users in the
    // list do not count. A meeting ends once it has been missing for 30 s of monotonic time. When
    // it reappears, the count restarts: missing again from 22 means it ends at 52, not 51. Failed
    // polls neither start nor test the count, so the Zoom case starts at 40 and ends at 71, not at
    // 30 or 60.
    return {
        {"prompt_after_two_polls_of_the_same_first_user", {}, {},
         {{0, t, users({zoom}), {}, {}}, {2, t, users({zoom}), {}, "Zoom"}}},
        {"only_the_first_user_is_confirmed", {}, {},
         {{0, t, users({slack, zoom}), {}, {}}, {2, t, users({zoom}), {}, {}}, {4, t, users({zoom, slack}), {}, "Zoom"}}},
        {"a_new_pid_restarts_the_count", {}, {},
         {{0, t, users({zoom}), {}, {}},
          {2, t, users({{"Zoom", 501}}), {}, {}},
          {4, t, users({{"Zoom", 501}}), {}, "Zoom"}}},
        {"a_failed_poll_restarts_the_count", {}, {},
         {{0, t, users({zoom}), {}, {}}, {2, t, failed(), {}, {}}, {4, t, users({zoom}), {}, {}},
          {6, t, users({zoom}), {}, "Zoom"}}},
        {"no_second_prompt_while_the_app_stays_first", {}, {},
         {{0, *t - 1000, users({zoom}), {}, {}},
          {2, *t - 1000, users({zoom}), {}, "Zoom"},
          {4, t, users({zoom}), {}, {}},
          {6, t, users({zoom}), {}, {}},
          {8, t, users({zoom}), {}, {}}}},
        {"a_pid_change_keeps_the_prompted_app_blocked", {}, {},
         {{0, *t - 1000, users({zoom}), {}, {}},
          {2, *t - 1000, users({zoom}), {}, "Zoom"},
          {4, t, users({{"Zoom", 501}}), {}, {}},
          {6, t, users({{"Zoom", 501}}), {}, {}}}},
        {"losing_first_place_allows_a_new_prompt", {}, {},
         {{0, *t - 1000, users({zoom}), {}, {}},
          {2, *t - 1000, users({zoom}), {}, "Zoom"},
          {4, t, users({slack, zoom}), {}, {}},
          {6, t, users({zoom}), {}, {}},
          {8, t, users({zoom}), {}, "Zoom"}}},
        {"an_empty_list_clears_the_prompted_app", {}, {},
         {{0, *t - 1000, users({zoom}), {}, {}},
          {2, *t - 1000, users({zoom}), {}, "Zoom"},
          {4, t, users({}), {}, {}},
          {6, t, users({zoom}), {}, {}},
          {8, t, users({zoom}), {}, "Zoom"}}},
        {"a_failed_poll_clears_the_prompted_app", {}, {},
         {{0, *t - 1000, users({zoom}), {}, {}},
          {2, *t - 1000, users({zoom}), {}, "Zoom"},
          {4, t, failed(), {}, {}},
          {6, t, users({zoom}), {}, {}},
          {8, t, users({zoom}), {}, "Zoom"}}},
        {"cool_down_holds_until_900_seconds", *t - 899, {},
         {{0, t, users({zoom}), {}, {}},
          {2, t, users({zoom}), {}, {}},
          {4, *t + 1, users({zoom}), {}, "Zoom"}}},
        {"clock_before_the_epoch_blocks_after_a_prompt", 5, {},
         {{0, std::nullopt, users({zoom}), {}, {}}, {2, std::nullopt, users({zoom}), {}, {}}}},
        {"clock_before_the_epoch_allows_a_first_prompt", {}, {},
         {{0, std::nullopt, users({zoom}), {}, {}}, {2, std::nullopt, users({zoom}), {}, "Zoom"}}},
        {"last_prompt_in_the_future_counts_from_then", *t + 5000, {},
         {{0, t, users({zoom}), {}, {}},
          {2, *t + 5899, users({zoom}), {}, {}},
          {4, *t + 5900, users({zoom}), {}, "Zoom"}}},
        {"meeting_ends_after_exactly_30_seconds_missing", {}, "Zoom",
         {{0, t, users({}), {}, {}},
          {29.999, t, users({}), {}, {}},
          {30.0, t, users({}), "Zoom", {}},
          {32, t, users({}), {}, {}}}},
        {"meeting_back_in_the_list_restarts_the_30_seconds", {}, "Zoom",
         {{0, t, users({}), {}, {}},
          {20, t, users({slack, zoom}), {}, {}},
          {22, t, users({slack}), {}, "Slack"},
          {51, t, users({slack}), {}, {}},
          {52, t, users({slack}), "Zoom", {}}}},
        {"failed_polls_neither_start_nor_test_the_end", {}, "Zoom",
         {{0, t, failed(), {}, {}},
          {40, t, users({}), {}, {}},
          {60, t, failed(), {}, {}},
          {71, t, users({}), "Zoom", {}}}},
        {"meeting_end_and_new_prompt_in_one_cycle", {}, "Zoom",
         {{0, t, users({slack}), {}, {}}, {30, t, users({slack}), "Zoom", "Slack"}}},
        {"accepted_prompt_replaces_the_active_meeting", {}, "Zoom",
         {{0, t, users({slack}), {}, {}},
          {2, t, users({slack}), {}, "Slack", true},
          {40, t, users({}), {}, {}},
          {70, t, users({}), "Slack", {}}}},
        {"an_accepted_meeting_is_watched_for_its_end", {}, {},
         {{0, *t - 1000, users({zoom}), {}, {}},
          {2, *t - 1000, users({zoom}), {}, "Zoom", true},
          {4, t, users({}), {}, {}},
          {34, t, users({}), "Zoom", {}}}},
    };
}

class MonitorCycle : public testing::TestWithParam<Scenario> {};

TEST_P(MonitorCycle, DecidesPromptsAndMeetingEnds) {
    const auto& scenario = GetParam();
    // A fresh state for each scenario. The settings path must be set because record_prompt saves
    // the settings file there.
    MonitorState state;
    state.settings.last_prompt_unix = scenario.last_prompt_unix;
    state.settings_path = fs::path(testing::TempDir()) / ("md-cycle-" + std::to_string(::getpid())) / "s.json";
    // The active meeting starts with no missing_since, meaning it has not yet been seen missing.
    if (scenario.active_app) state.active_meeting = meeting_detect::ActiveMeeting{*scenario.active_app, {}};
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const auto& step = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        auto outcome = meeting_detect::monitor_cycle(state, step.poll, at(step.at), step.wall);
        EXPECT_EQ(outcome.ended_app, step.ended);
        EXPECT_EQ(outcome.prompt_app, step.prompt);
        // Feeds the answer back as the monitor thread does, which sets the prompted app, the last
        // prompt time and, on acceptance, the active meeting for the following steps.
        if (outcome.prompt_app) meeting_detect::record_prompt(state, *outcome.prompt_app, step.accept, step.wall);
    }
    fs::remove_all(state.settings_path.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, MonitorCycle, testing::ValuesIn(scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

// The last prompt was at 1000 and the wall clock reads 1100, so 100 s have elapsed and the
// cool-down holds. Five cycles still count the candidate up to five polls instead of resetting it.
TEST(MonitorCycle, CountsOnWhileTheCoolDownHolds) {
    MonitorState state;
    state.settings.last_prompt_unix = 1000;
    for (int i = 0; i < 5; ++i) (void)meeting_detect::monitor_cycle(state, users({zoom}), at(i), 1100);
    ASSERT_TRUE(state.candidate);
    EXPECT_EQ(state.candidate->polls, 5u);
}

// With no earlier prompt, the cool-down passes even without a wall clock. With a prompt at 1000,
// the clock must reach 1900: 899 seconds fails and 900 passes. A clock reading earlier than the
// last prompt fails, and so does a missing clock. A last prompt of UINT64_MAX with a clock of 0
// must not wrap around and pass.
TEST(CoolDown, PassesAt900SecondsAndNeverBeforeTheEpoch) {
    meeting_detect::Settings s;
    EXPECT_TRUE(meeting_detect::cool_down_passed(s, std::nullopt));
    s.last_prompt_unix = 1000;
    EXPECT_FALSE(meeting_detect::cool_down_passed(s, 1899));
    EXPECT_TRUE(meeting_detect::cool_down_passed(s, 1900));
    EXPECT_FALSE(meeting_detect::cool_down_passed(s, 10));
    EXPECT_FALSE(meeting_detect::cool_down_passed(s, std::nullopt));
    s.last_prompt_unix = 0;
    EXPECT_FALSE(meeting_detect::cool_down_passed(s, std::nullopt));
    s.last_prompt_unix = UINT64_MAX;
    EXPECT_FALSE(meeting_detect::cool_down_passed(s, 0));
}

// Starts with a Zoom candidate at two polls and a Slack meeting active, so each test can see what
// record_prompt clears and what it keeps.
class RecordPrompt : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(testing::TempDir()) / ("md-record-" + std::to_string(::getpid()));
        // Removes anything left by an earlier run that had the same process id.
        fs::remove_all(dir);
        state.settings_path = dir / "meeting-detect.json";
        state.candidate = meeting_detect::Candidate{zoom, 2};
        state.active_meeting = meeting_detect::ActiveMeeting{"Slack", at(0)};
    }
    void TearDown() override { fs::remove_all(dir); }
    // Reads the whole settings file as text, so it can be compared byte for byte with
    // settings_text.
    std::string file() {
        std::ifstream in(state.settings_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir;
    MonitorState state;
};

TEST_F(RecordPrompt, DeclinedStoresTheTimeAndTheAppOnly) {
    // A declined prompt writes the enabled flag, the time and the app. It drops the candidate and
    // blocks Zoom as the prompted app, and the Slack meeting stays active.
    meeting_detect::record_prompt(state, "Zoom", false, 1'700'000'000);
    EXPECT_EQ(file(), meeting_detect::settings_text({true, 1'700'000'000, "Zoom"}));
    EXPECT_FALSE(state.candidate);
    EXPECT_EQ(state.prompted_app, "Zoom");
    ASSERT_TRUE(state.active_meeting);
    EXPECT_EQ(state.active_meeting->meeting_app, "Slack");
}

TEST_F(RecordPrompt, AcceptedReplacesTheActiveMeetingAndRecordsZeroBeforeTheEpoch) {
    // Without a wall clock the prompt time is stored as 0, which cool_down_passed then treats as
    // blocking. The accepted app replaces Slack and is not yet marked missing.
    meeting_detect::record_prompt(state, "Zoom", true, std::nullopt);
    EXPECT_EQ(state.settings.last_prompt_unix, 0u);
    ASSERT_TRUE(state.active_meeting);
    EXPECT_EQ(state.active_meeting->meeting_app, "Zoom");
    EXPECT_FALSE(state.active_meeting->missing_since);
}

TEST_F(RecordPrompt, AFailedSaveStillUpdatesTheState) {
    // A regular file named blocker sits where the settings directory should be, so the save cannot
    // succeed. The in-memory time and prompted app must change anyway.
    fs::create_directories(dir);
    std::ofstream(dir / "blocker") << "x";
    state.settings_path = dir / "blocker" / "meeting-detect.json";
    meeting_detect::record_prompt(state, "Zoom", true, 42);
    EXPECT_EQ(state.settings.last_prompt_unix, 42u);
    EXPECT_EQ(state.prompted_app, "Zoom");
}

TEST(PageScripts, MeetingDetectedEscapesOnlyBackslashesAndApostrophes) {
    // The rest of the script dispatches a cancelable meeting-detected event. It returns if a
    // listener cancels it, and otherwise navigates to the dashboard with newMeeting=1 and the
    // encoded app name, unless the page is already at that address.
    const std::string tail =
        "';var handled=!window.dispatchEvent(new CustomEvent('kestrova:meeting-detected',{cancelable:true,detail:{appName:app}}));"
        "if(handled)return;var u=new URL(window.location.href);u.pathname='/dashboard';u.search='?newMeeting=1&from='+"
        "encodeURIComponent(app);if(window.location.pathname+window.location.search!==u.pathname+u.search)"
        "{window.location.assign(u.toString());}})();";
    // The name sits inside a single-quoted script string, and only backslash and apostrophe are
    // escaped. In the last case the input a\'<newline>"b becomes a\\\'<newline>"b, with the
    // newline and the double quote left raw.
    EXPECT_EQ(meeting_detect::meeting_detected_script("Zoom"), "(function(){var app='Zoom" + tail);
    EXPECT_EQ(meeting_detect::meeting_detected_script("Bob's Meet"), "(function(){var app='Bob\\'s Meet" + tail);
    EXPECT_EQ(meeting_detect::meeting_detected_script("A\\B"), "(function(){var app='A\\\\B" + tail);
    EXPECT_EQ(meeting_detect::meeting_detected_script("a\\'\n\"b"), "(function(){var app='a\\\\\\'\n\"b" + tail);
}

TEST(PageScripts, MeetingEndedCarriesACompactJsonDetail) {
    // The detail is compact JSON, so a double quote, a backslash and a newline are escaped while
    // an apostrophe passes unchanged.
    EXPECT_EQ(meeting_detect::meeting_ended_script("Zoom"),
              "window.dispatchEvent(new CustomEvent('kestrova:meeting-ended',{detail:{\"appName\":\"Zoom\"}}));");
    EXPECT_EQ(meeting_detect::meeting_ended_script("a\"\\\n'"),
              "window.dispatchEvent(new CustomEvent('kestrova:meeting-ended',{detail:{\"appName\":\"a\\\"\\\\\\n'\"}}));");
}

// ---- the thread's cycle with its locks, the audio layer and the windows ----

class MonitorStep : public testing::Test {
protected:
    // The ask hook records each name and limit and notes how many window requests existed at that
    // moment, which lets tests check ordering. It then runs the optional during_prompt hook and
    // returns the preset answer. pause returns true at once, so steps run without delay.
    void SetUp() override {
        dir = fs::path(testing::TempDir()) / ("md-step-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        MonitorState initial;
        initial.settings_path = dir / "meeting-detect.json";
        state = std::make_shared<framework::Guarded<MonitorState>>(std::move(initial));
        backend->add_window("main");
        system->add(1, platform::FixedProcess{.pid = 500, .bundle_id = "us.zoom.xos"});
        deps.system = system;
        deps.lookup = &lookup;
        deps.own_pid = 100;
        // Reads the fixture's clock field on each call, so a test moves monotonic time by
        // assigning to clock between steps.
        deps.now = [this] { return at(clock); };
        deps.wall = [] { return UnixSeconds{1'700'000'000}; };
        deps.pause = [](std::chrono::steady_clock::duration) { return true; };
        deps.prompt_limit = std::chrono::milliseconds(1234);
        deps.ask = [this](const framework::AppHandle&, const std::string& name, std::chrono::steady_clock::duration limit) {
            asked.push_back(name);
            limits_asked.push_back(limit);
            requests_when_asked = backend->requests().size();
            if (during_prompt) during_prompt();
            return answer;
        };
    }
    void TearDown() override { fs::remove_all(dir); }
    // Runs one monitor_step. The tests expect false when the thread must end.
    bool step() { return meeting_detect::monitor_step(app, state, deps); }
    std::vector<std::pair<Kind, std::string>> main_requests() {
        std::vector<std::pair<Kind, std::string>> out;
        // Keeps only requests aimed at the main window, in the order they were issued.
        for (const auto& r : backend->requests())
            if (r.label == "main") out.emplace_back(r.kind, r.text);
        return out;
    }
    // Throws while the guard is held and swallows the exception. The tests below then expect
    // monitor_step to poll nothing.
    void poison() {
        try {
            auto guard = state->lock();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    }

    fs::path dir;
    std::shared_ptr<testing_support::RecordingBackend> backend = std::make_shared<testing_support::RecordingBackend>();
    framework::AppHandle app{backend};
    std::shared_ptr<platform::FixedSystem> system = std::make_shared<platform::FixedSystem>();
    meeting_detect::Lookup lookup;
    meeting_detect::SharedState state;
    meeting_detect::MonitorDependencies deps;
    double clock = 0;
    bool answer = false;
    std::function<void()> during_prompt;
    std::vector<std::string> asked;
    std::vector<std::chrono::steady_clock::duration> limits_asked;
    std::size_t requests_when_asked = 0;
};

TEST_F(MonitorStep, AnAcceptedPromptBringsMainForwardAndTellsThePage) {
    // Both steps run at clock 0. The first makes Zoom the candidate and the second confirms it and
    // asks.
    answer = true;
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    EXPECT_EQ(asked, std::vector<std::string>{"Zoom"});
    EXPECT_EQ(limits_asked, std::vector<std::chrono::steady_clock::duration>{std::chrono::milliseconds(1234)});
    // The main window is unminimized, shown, focused and flagged for attention before the
    // detection script is evaluated, in exactly this order.
    EXPECT_EQ(main_requests(), (std::vector<std::pair<Kind, std::string>>{
                                   {Kind::unminimize, ""},
                                   {Kind::show, ""},
                                   {Kind::set_focus, ""},
                                   {Kind::request_attention, ""},
                                   {Kind::eval, meeting_detect::meeting_detected_script("Zoom")}}));
    EXPECT_EQ(meeting_detect::load_settings(dir / "meeting-detect.json"),
              (meeting_detect::Settings{true, 1'700'000'000, "Zoom"}));
    auto guard = state->lock();
    ASSERT_TRUE(guard->active_meeting);
    EXPECT_EQ(guard->active_meeting->meeting_app, "Zoom");
}

TEST_F(MonitorStep, ADeclinedPromptLeavesMainAlone) {
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    EXPECT_EQ(asked, std::vector<std::string>{"Zoom"});
    EXPECT_TRUE(main_requests().empty());
    auto guard = state->lock();
    EXPECT_FALSE(guard->active_meeting);
    EXPECT_EQ(guard->prompted_app, "Zoom");
    EXPECT_EQ(guard->settings.last_prompt_app, "Zoom");
}

TEST_F(MonitorStep, WithoutAMainWindowTheAcceptedPromptIsStillRecorded) {
    // With no main window, no window request is issued at all, yet the accepted meeting is still
    // recorded.
    backend->remove_window("main");
    answer = true;
    ASSERT_TRUE(step());
    ASSERT_TRUE(step());
    EXPECT_TRUE(backend->requests().empty());
    auto guard = state->lock();
    EXPECT_TRUE(guard->active_meeting);
}

TEST_F(MonitorStep, TheMeetingEndedEventComesBeforeTheNextPrompt) {
    // Slack has been missing since at(0), so at clock 30 it has been gone for 30 s and ends.
    state->lock()->active_meeting = meeting_detect::ActiveMeeting{"Slack", at(0)};
    clock = 30;
    ASSERT_TRUE(step());  // Slack ends, Zoom is a new candidate
    EXPECT_EQ(main_requests(), (std::vector<std::pair<Kind, std::string>>{
                                   {Kind::eval, meeting_detect::meeting_ended_script("Slack")}}));
    // The meeting is set again so the second step reports another end. requests_when_asked being 2
    // shows that this second ended event was issued before ask was called.
    state->lock()->active_meeting = meeting_detect::ActiveMeeting{"Slack", at(0)};
    clock = 60;
    ASSERT_TRUE(step());  // Slack ends again and Zoom is confirmed
    EXPECT_EQ(asked, std::vector<std::string>{"Zoom"});
    EXPECT_EQ(requests_when_asked, 2u);
}

TEST_F(MonitorStep, DetectionOffPollsNothingAndDropsTheMeeting) {
    {
        auto guard = state->lock();
        // With detection off, the candidate and the active meeting are cleared, but the prompted
        // app is kept.
        guard->settings.enabled = false;
        guard->candidate = meeting_detect::Candidate{{"Zoom", 500}, 1};
        guard->active_meeting = meeting_detect::ActiveMeeting{"Zoom", {}};
        guard->prompted_app = "Zoom";
    }
    ASSERT_TRUE(step());
    EXPECT_EQ(system->audio_queries, 0);
    EXPECT_TRUE(backend->requests().empty());
    auto guard = state->lock();
    EXPECT_FALSE(guard->candidate);
    EXPECT_FALSE(guard->active_meeting);
    EXPECT_EQ(guard->prompted_app, "Zoom");
}

TEST_F(MonitorStep, AFailedPollIsLoggedAsAWarning) {
    std::vector<std::pair<std::string, std::string>> logged;
    framework::log::set_sink([&](framework::log::Level level, std::string_view target, std::string_view text) {
        if (level == framework::log::Level::warn) logged.emplace_back(target, text);
    });
    // Makes the fixed system's list-size query fail, so the real poll path produces the error text
    // that the warning must carry.
    system->list_size = platform::Answer<std::uint32_t>{2, 0};
    ASSERT_TRUE(step());
    // Resets the sink before asserting, so later logging cannot reach the vector after it has been
    // destroyed.
    framework::log::set_sink({});
    EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{
                          {"app_lib::meeting_detect", "meeting detect poll failed: AudioObjectGetPropertyDataSize failed: 2"}}));
}

TEST_F(MonitorStep, APoisonedStateSkipsEveryPoll) {
    // The step still returns true, so the thread keeps running, but no audio query is made in any
    // of the three steps.
    poison();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(step());
    EXPECT_EQ(system->audio_queries, 0);
}

TEST_F(MonitorStep, APoisonedStateAfterAPromptEndsTheThreadUnrecorded) {
    answer = true;
    // The state is poisoned while the user is being asked. The yes answer is then dropped: no
    // window request is made, no settings file is written, and the step ends the thread.
    during_prompt = [this] { poison(); };
    ASSERT_TRUE(step());
    EXPECT_FALSE(step());
    EXPECT_TRUE(backend->requests().empty());
    EXPECT_FALSE(fs::exists(dir / "meeting-detect.json"));
}

TEST_F(MonitorStep, APromptCutShortByTheApplicationsEndIsNotRecordedAndTheThreadEnds) {
    auto prompting = std::make_shared<std::promise<void>>();
    auto prompt_open = prompting->get_future();
    // Pauses last 1 ms and end early once a stop is asked. The ask hook signals that it is open
    // and then blocks until the stop arrives.
    deps.pause = [](std::chrono::steady_clock::duration) { return framework::pause_unless_stopped(std::chrono::milliseconds(1)); };
    deps.ask = [prompting](const framework::AppHandle&, const std::string&, std::chrono::steady_clock::duration) {
        prompting->set_value();
        (void)framework::pause_unless_stopped(std::chrono::hours(1));  // the user has not answered yet
        return true;
    };
    // spawn_thread returns an empty string on success. The lambda captures copies, so the thread
    // and the fixture share only the state through its shared pointer.
    ASSERT_EQ(framework::spawn_thread([app = app, state = state, deps = deps] { meeting_detect::monitor_loop(app, state, deps); }), "");
    ASSERT_EQ(prompt_open.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    // The stop arrives while the prompt is still open. The yes returned afterwards must leave no
    // window request, no settings file and no prompted app.
    ASSERT_TRUE(framework::stop_threads(std::chrono::seconds(30)));
    EXPECT_TRUE(main_requests().empty());
    EXPECT_FALSE(fs::exists(dir / "meeting-detect.json"));
    EXPECT_FALSE(state->lock()->prompted_app) << "the unanswered prompt was recorded";
}

// The application ends while the monitor saves a prompt it recorded: the
// save runs on to the end (it is not cut by the stop) and the stop waits for
// it, so the file holds the prompt and no temporary file is left.
TEST_F(MonitorStep, ASaveUnderWayWhenTheApplicationEndsCompletesBeforeTheStopReturns) {
    answer = true;
    auto saving = std::make_shared<std::promise<void>>();
    auto save_began = saving->get_future();
    deps.pause = [](std::chrono::steady_clock::duration) { return framework::pause_unless_stopped(std::chrono::milliseconds(1)); };
    // The save hook signals that it has begun, then waits on the framework stop token until a stop
    // is asked. Its predicate never becomes true, so only the stop releases it. It then performs
    // the real save, so the stop arrives in the middle of the save.
    deps.save = [saving](const fs::path& path, const meeting_detect::Settings& settings) {
        saving->set_value();
        // The stop comes while the save is under way.
        std::mutex mutex;
        std::condition_variable_any stop_asked;
        std::unique_lock lock(mutex);
        stop_asked.wait(lock, framework::stop_token(), [] { return false; });
        return meeting_detect::save_settings(path, settings);
    };
    ASSERT_EQ(framework::spawn_thread([app = app, state = state, deps = deps] { meeting_detect::monitor_loop(app, state, deps); }, "meeting-monitor"), "");
    ASSERT_EQ(save_began.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    ASSERT_TRUE(framework::stop_threads(std::chrono::seconds(30)));
    EXPECT_EQ(meeting_detect::load_settings(dir / "meeting-detect.json"),
              (meeting_detect::Settings{true, 1'700'000'000, "Zoom"}));
    std::vector<fs::path> files;
    // Only the settings file remains, with no temporary file beside it.
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<fs::path>{"meeting-detect.json"});
}

TEST_F(MonitorStep, TheLoopPausesBeforeEveryPoll) {
    int pauses = 0;
    deps.pause_length = std::chrono::milliseconds(4321);
    // The third pause throws to leave the loop. Before pause n, n - 1 polls have run, each making
    // six audio queries.
    deps.pause = [&](std::chrono::steady_clock::duration length) {
        EXPECT_EQ(length, std::chrono::milliseconds(4321));
        if (++pauses == 3) throw std::runtime_error("stop");
        EXPECT_EQ(system->audio_queries, (pauses - 1) * 6);  // six queries per poll of one object
        return true;
    };
    EXPECT_THROW(meeting_detect::monitor_loop(app, state, deps), std::runtime_error);
    EXPECT_EQ(pauses, 3);
}

// The product's own values: a poll every 2 s, and a prompt that waits at
// most 120 s for its answer.
TEST(ProductDependencies, PauseTwoSecondsBetweenPollsAndGivePromptsTwoMinutes) {
    // The values the product passes to the monitor, checked directly.
    auto deps = meeting_detect::product_dependencies();
    EXPECT_EQ(deps.pause_length, std::chrono::seconds(2));
    EXPECT_EQ(deps.prompt_limit, std::chrono::seconds(120));
}

}  // namespace
