/*
 * Keeps the one process-wide handle to the monitor's state and the calls that reach it. init
 * builds that state from the settings file in the app's config directory, publishes it in STATE
 * and hands the same shared object to a background thread running monitor_loop. is_enabled and
 * set_enabled find the state only through STATE, taking the STATE lock before the monitor's own
 * lock. Before init, is_enabled answers true and set_enabled does nothing.
 */
#include "meeting_detect/state.hpp"

#include "framework/base/tasks.hpp"
#include "meeting_detect/prompt.hpp"

namespace meeting_detect {

framework::Guarded<std::optional<SharedState>> STATE;

namespace {
[[noreturn]] void state_poisoned() {
    framework::fail("meeting detection: the shared state lock is poisoned (a thread failed while holding it)");
}
[[noreturn]] void monitor_state_poisoned() {
    framework::fail("meeting detection: the monitor state lock is poisoned (a thread failed while holding it)");
}
}  // namespace

// Uses the dependencies from product_dependencies.
framework::Result<void> init(const framework::AppHandle& app) { return init(app, product_dependencies()); }

framework::Result<void> init(const framework::AppHandle& app, MonitorDependencies deps) {
    auto dir = app.app_config_dir();
    // Without a config directory, init returns the error before anything is published or started.
    if (!dir) return dir.error();
    auto path = *dir / settings_file_name;
    MonitorState initial;
    // load_settings falls back to the defaults, so a missing or broken file does not fail init.
    initial.settings = load_settings(path);
    initial.settings_path = path;
    auto shared = std::make_shared<framework::Guarded<MonitorState>>(std::move(initial));
    {
        // Published before the thread starts, so is_enabled and set_enabled reach the same object
        // the thread works on.
        auto guard = STATE.lock();
        if (guard.poisoned()) state_poisoned();
        *guard = shared;
    }
    framework::spawn_thread_or_fail(
        [app, shared, deps = std::move(deps)]() mutable { monitor_loop(app, shared, std::move(deps)); },
        "meeting-monitor");
    return framework::success();
}

bool is_enabled() {
    auto guard = STATE.lock();
    if (guard.poisoned()) state_poisoned();
    // Before init: enabled, the same as the Settings default.
    if (!*guard) return true;
    auto monitor = (**guard)->lock();
    // A poisoned monitor lock reads as enabled here, while set_enabled does not return in that
    // case.
    if (monitor.poisoned()) return true;
    return monitor->settings.enabled;
}

framework::Result<void> set_enabled(bool on) {
    // The handle is copied out so the STATE lock is released before the monitor lock is taken.
    std::optional<SharedState> shared;
    {
        auto guard = STATE.lock();
        if (guard.poisoned()) state_poisoned();
        shared = *guard;
    }
    if (!shared) return framework::success();
    auto monitor = (*shared)->lock();
    if (monitor.poisoned()) monitor_state_poisoned();
    monitor->settings.enabled = on;
    // Turning detection off drops the pending candidate and the current meeting.
    if (!on) {
        monitor->candidate.reset();
        monitor->active_meeting.reset();
    }
    // The in-memory value is already changed when the save fails; the error is only returned.
    return save_settings(monitor->settings_path, monitor->settings);
}

}  // namespace meeting_detect
