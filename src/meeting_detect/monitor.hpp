// The shared state of meeting detection and the monitor thread that
// notices meetings by their microphone use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/windows/dialogs.hpp"
#include "framework/windows/screens.hpp"
#include "framework/windows/window.hpp"
#include "framework/base/guarded.hpp"
#include "meeting_detect/microphone_users.hpp"
#include "meeting_detect/settings.hpp"
#include "platform/system_queries.hpp"

namespace meeting_detect {

using Instant = std::chrono::steady_clock::time_point;
// Wall time in whole seconds since the Unix epoch; nothing while the clock
// is before the epoch.
using UnixSeconds = std::optional<std::uint64_t>;

inline constexpr std::chrono::seconds poll_pause{2};
inline constexpr std::uint64_t prompt_cool_down_seconds = 900;
inline constexpr std::chrono::seconds meeting_end_delay{30};

struct Candidate {
    MicrophoneUser user;
    std::uint32_t polls = 0;  // consecutive polls with this user first
};

struct ActiveMeeting {
    std::string meeting_app;
    std::optional<Instant> missing_since;
};

struct MonitorState {
    Settings settings;
    std::filesystem::path settings_path;
    std::optional<Candidate> candidate;
    std::optional<std::string> prompted_app;
    std::optional<ActiveMeeting> active_meeting;
};

using SharedState = std::shared_ptr<framework::Guarded<MonitorState>>;

using PollResult = framework::Result<std::vector<MicrophoneUser>>;

// What one cycle leaves to do once the lock is released.
struct CycleOutcome {
    std::optional<std::string> ended_app;
    std::optional<std::string> prompt_app;
};

// Whether the pause since the last prompt has passed at wall time `now`.
bool cool_down_passed(const Settings& settings, UnixSeconds now);

// One cycle on a poll's result, with detection on: the end check of an
// accepted meeting and the confirmation of the first user.
CycleOutcome monitor_cycle(MonitorState& state, const PollResult& poll, Instant now, UnixSeconds wall);

// Writes the settings file; the product's is save_settings.
using SaveSettings = std::function<framework::Result<void>(const std::filesystem::path&, const Settings&)>;

// The bookkeeping after a prompt for `app` that ended at wall time `wall`;
// saves the settings with `save` (a failed save is ignored). The save does
// not watch the stop: one under way when the application ends finishes
// within the time the stop gives its threads.
void record_prompt(MonitorState& state, const std::string& app, bool accepted, UnixSeconds wall,
                   const SaveSettings& save = save_settings);

std::string meeting_detected_script(std::string_view app);
std::string meeting_ended_script(std::string_view app);

// Everything the monitor thread takes from outside; the product's values
// are those of product_dependencies().
struct MonitorDependencies {
    std::shared_ptr<platform::SystemQueries> system;
    Lookup* lookup = &LOOKUP;
    std::uint32_t own_pid = 0;
    std::function<Instant()> now;
    std::function<UnixSeconds()> wall;
    // The pause before each poll, and what waits through it: false when the
    // application is ending, which ends the thread.
    std::chrono::steady_clock::duration pause_length{};
    std::function<bool(std::chrono::steady_clock::duration)> pause;
    // How long a prompt waits for its answer, and what asks.
    std::chrono::steady_clock::duration prompt_limit{};
    std::function<bool(const framework::AppHandle&, const std::string&, std::chrono::steady_clock::duration)> ask;
    // What writes the settings file after a prompt.
    SaveSettings save = save_settings;
};

MonitorDependencies product_dependencies();

// The wall clock in whole seconds since the Unix epoch.
UnixSeconds unix_now();

// One cycle of the monitor thread after its pause: lock, poll, decide,
// unlock, then the page event and the prompt. False when the thread must
// end (the state's lock was poisoned while a prompt was open, or the
// application began to end during the prompt, which is then not recorded).
bool monitor_step(const framework::AppHandle& app, const SharedState& state, MonitorDependencies& deps);

// The monitor thread's body: pause, step, again, until the application ends.
void monitor_loop(framework::AppHandle app, SharedState state, MonitorDependencies deps);

}  // namespace meeting_detect
