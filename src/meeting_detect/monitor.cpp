/*
 * Turns each poll of the microphone users into prompt and meeting-end decisions. monitor_loop
 * pauses, then calls monitor_step. monitor_step polls and runs monitor_cycle under the shared
 * state's lock, then releases the lock before it evaluates page scripts or asks the user. After a
 * prompt it takes the lock again, and record_prompt stores the outcome.
 */
#include "meeting_detect/monitor.hpp"

#include <unistd.h>

#include "framework/base/tasks.hpp"

#include "framework/base/json.hpp"
#include "framework/base/log.hpp"
#include "meeting_detect/prompt.hpp"
#include "platform/linux_system.hpp"

namespace meeting_detect {

// With no earlier prompt this always passes, with no known wall time it never does, and a clock
// that went back counts as zero elapsed. Last prompt at 1000: now 1900 gives 900 and passes, now
// 1899 does not.
bool cool_down_passed(const Settings& settings, UnixSeconds now) {
    if (!settings.last_prompt_unix) return true;
    if (!now) return false;
    std::uint64_t elapsed = *now > *settings.last_prompt_unix ? *now - *settings.last_prompt_unix : 0;
    return elapsed >= prompt_cool_down_seconds;
}

namespace {

// Requires an active meeting. A poll that shows the app clears the absence timer. The first poll
// without the app starts the timer, and once the app has been absent for meeting_end_delay the
// meeting ends and its name is returned for the page event.
std::optional<std::string> end_check(MonitorState& state, const std::vector<MicrophoneUser>& users, Instant now) {
    auto& meeting = *state.active_meeting;
    bool present = std::any_of(users.begin(), users.end(), [&](const auto& u) { return u.name == meeting.meeting_app; });
    if (present) {
        meeting.missing_since.reset();
        return std::nullopt;
    }
    if (!meeting.missing_since) meeting.missing_since = now;
    if (now - *meeting.missing_since < meeting_end_delay) return std::nullopt;
    auto ended = std::move(meeting.meeting_app);
    state.active_meeting.reset();
    return ended;
}

// An empty list forgets the candidate and the prompt block, so the same app can be prompted again
// after it stops capturing. Name and pid must both match. From the second consecutive poll on,
// each poll returns the name once the cool-down has passed, unless the app is blocked.
std::optional<std::string> candidate_step(MonitorState& state, const std::vector<MicrophoneUser>& users, UnixSeconds wall) {
    if (users.empty()) {
        state.candidate.reset();
        state.prompted_app.reset();
        return std::nullopt;
    }
    const auto& first = users.front();
    // A different app in first place lifts the block.
    if (state.prompted_app && *state.prompted_app != first.name) state.prompted_app.reset();
    if (state.candidate && state.candidate->user == first) {
        ++state.candidate->polls;
        if (state.candidate->polls >= 2 && cool_down_passed(state.settings, wall) && !state.prompted_app)
            return first.name;
        return std::nullopt;
    }
    state.candidate = Candidate{first, 1};
    return std::nullopt;
}

}  // namespace

CycleOutcome monitor_cycle(MonitorState& state, const PollResult& poll, Instant now, UnixSeconds wall) {
    // A failed poll resets like an empty one but skips the end check, so an active meeting cannot
    // end on this cycle.
    if (!poll) {
        state.candidate.reset();
        state.prompted_app.reset();
        return {};
    }
    CycleOutcome outcome;
    if (state.active_meeting) outcome.ended_app = end_check(state, *poll, now);
    outcome.prompt_app = candidate_step(state, *poll, wall);
    return outcome;
}

void record_prompt(MonitorState& state, const std::string& app, bool accepted, UnixSeconds wall,
                   const SaveSettings& save) {
    // An unknown wall time is stored as 0.
    state.settings.last_prompt_unix = wall.value_or(0);
    state.settings.last_prompt_app = app;
    (void)save(state.settings_path, state.settings);
    // Dropping the candidate and blocking this app means it needs two fresh polls and must leave
    // first place before another prompt.
    state.candidate.reset();
    state.prompted_app = app;
    if (accepted) state.active_meeting = ActiveMeeting{app, std::nullopt};
}

std::string meeting_detected_script(std::string_view app) {
    std::string escaped;
    for (char c : app) {
        // Backslash and single quote are escaped so the name stays inside the single-quoted script
        // literal.
        if (c == '\\') escaped += "\\\\";
        else if (c == '\'') escaped += "\\'";
        else escaped.push_back(c);
    }
    // A listener that cancels the event handles it. Otherwise the page goes to /dashboard with the
    // new-meeting query, unless it is already there.
    return "(function(){var app='" + escaped +
           "';var handled=!window.dispatchEvent(new CustomEvent('kestrova:meeting-detected',{cancelable:true,"
           "detail:{appName:app}}));if(handled)return;var u=new URL(window.location.href);u.pathname='/dashboard';"
           "u.search='?newMeeting=1&from='+encodeURIComponent(app);if(window.location.pathname+window.location.search"
           "!==u.pathname+u.search){window.location.assign(u.toString());}})();";
}

std::string meeting_ended_script(std::string_view app) {
    return "window.dispatchEvent(new CustomEvent('kestrova:meeting-ended',{detail:" +
           framework::json::compact_object({{"appName", std::string(app)}}) + "}));";
}

UnixSeconds unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A time before the epoch gives nothing, and the fractional second is cut off.
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

MonitorDependencies product_dependencies() {
    MonitorDependencies deps;
    deps.system = std::make_shared<platform::LinuxSystem>();
    deps.lookup = &LOOKUP;
    deps.own_pid = static_cast<std::uint32_t>(::getpid());
    deps.now = [] { return std::chrono::steady_clock::now(); };
    deps.wall = unix_now;
    deps.pause_length = poll_pause;
    deps.pause = [](std::chrono::steady_clock::duration length) { return framework::pause_unless_stopped(length); };
    deps.prompt_limit = prompt_time_limit;
    deps.ask = [](const framework::AppHandle& app, const std::string& name, std::chrono::steady_clock::duration limit) {
        return ask_to_record(app, name, limit);
    };
    return deps;
}

bool monitor_step(const framework::AppHandle& app, const SharedState& state, MonitorDependencies& deps) {
    CycleOutcome outcome;
    {
        auto guard = state->lock();
        // A poisoned lock skips this cycle but keeps the thread running.
        if (guard.poisoned()) return true;
        // When detection is off, the candidate and the meeting are dropped but the prompt block
        // stays.
        if (!guard->settings.enabled) {
            guard->candidate.reset();
            guard->active_meeting.reset();
            return true;
        }
        auto poll = external_microphone_users(*deps.system, *deps.lookup, deps.own_pid);
        // A failed poll is logged and still handed to the cycle, which resets on it.
        if (!poll) framework::log::warn("app_lib::meeting_detect", "meeting detect poll failed: " + poll.error().message);
        outcome = monitor_cycle(*guard, poll, deps.now(), deps.wall());
    }

    if (outcome.ended_app) {
        if (auto main = app.get_window("main")) (void)main->eval(meeting_ended_script(*outcome.ended_app));
    }
    if (!outcome.prompt_app) return true;

    const auto& name = *outcome.prompt_app;
    // The prompt can take up to prompt_limit and runs without the lock. A stop during it ends the
    // thread without recording.
    bool accepted = deps.ask(app, name, deps.prompt_limit);
    if (framework::stop_requested()) return false;
    {
        auto guard = state->lock();
        if (guard.poisoned()) return false;
        // This is recorded even if detection was turned off while the prompt was open.
        record_prompt(*guard, name, accepted, deps.wall(), deps.save);
    }
    if (accepted) {
        if (auto main = app.get_window("main")) {
            (void)main->unminimize();
            (void)main->show();
            (void)main->set_focus();
            (void)main->request_user_attention();
            (void)main->eval(meeting_detected_script(name));
        }
    }
    return true;
}

void monitor_loop(framework::AppHandle app, SharedState state, MonitorDependencies deps) {
    for (;;) {
        // The pause comes first, so the first poll happens one pause after start.
        if (!deps.pause(deps.pause_length)) return;
        if (!monitor_step(app, state, deps)) return;
    }
}

}  // namespace meeting_detect
