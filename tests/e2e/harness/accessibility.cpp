/*
 * Drives the at-spi accessibility bus for one test session. The constructor starts the bus
 * launcher and blocks until the bus answers on the session bus. Every query then runs
 * accessibility.py once with the app's pid and a verb, and reads one JSON object from its output.
 * Each public query reduces that object to what a test needs (a menu list, a check state, a box
 * list or a yes/no) and treats a missing or false "ok" as no answer.
 */
#include "accessibility.hpp"

#include <stdexcept>

namespace e2e {

AccessibilityBus::AccessibilityBus(const std::filesystem::path& dir, Environment session,
                                   std::filesystem::path script_dir)
    : env_(std::move(session)), script_(script_dir / "accessibility.py") {
    std::filesystem::create_directories(dir);
    ProcessOptions options;
    // --launch-immediately starts the bus now instead of on first request, so the readiness poll
    // below has something to find.
    options.argv = {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"};
    options.env = env_;
    options.stderr_path = dir / "at-spi-bus-launcher.log";
    launcher_ = Process(std::move(options));
    // Ready once it owns its name on the session bus.
    const bool ready = wait_until([&] {
        return run_command({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                            "org.a11y.Bus.GetAddress"},
                           env_, 10s)
                   .status == 0;
    }, 30s, 100ms);
    // The launcher must still be running as well: another launcher on the same session bus could
    // answer GetAddress.
    if (!ready || !launcher_.running())
        throw std::runtime_error("the accessibility bus did not start: " + read_file(dir / "at-spi-bus-launcher.log"));
}

nlohmann::json AccessibilityBus::ask(pid_t app, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/python3", script_.string(), std::to_string(app)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_command(argv, env_, 60s);
    // Parsed without exceptions, so empty or partial output from a crashed script turns into a
    // discarded value here.
    auto answer = nlohmann::json::parse(result.out, nullptr, false);
    // Any failure comes back in the script's own shape, ok false plus an error, so callers test
    // one field whatever went wrong.
    if (answer.is_discarded())
        return {{"ok", false},
                {"error", "accessibility.py ended with status " + std::to_string(result.status) + ": " + result.err}};
    return answer;
}

std::optional<nlohmann::json> AccessibilityBus::menus(pid_t app) const {
    auto answer = ask(app, {"menu"});
    if (answer.value("ok", false) != true) return std::nullopt;
    return answer["menus"];
}

std::optional<bool> AccessibilityBus::checked(pid_t app, const std::string& menu, const std::string& name) const {
    auto all = menus(app);
    if (!all) return std::nullopt;
    // The first menu and item that match win; a plain item of the same name is passed over, so it
    // gives no answer rather than false.
    for (const auto& m : *all)
        if (m.value("name", "") == menu)
            for (const auto& item : m["items"])
                if (item.value("name", "") == name && item.value("kind", "") == "check")
                    return item.value("checked", false);
    return std::nullopt;
}

bool AccessibilityBus::choose(pid_t app, const std::vector<std::string>& path) const {
    std::vector<std::string> args = {"choose"};
    args.insert(args.end(), path.begin(), path.end());
    return ask(app, args).value("ok", false);
}

nlohmann::json AccessibilityBus::boxes(pid_t app) const {
    auto answer = ask(app, {"boxes"});
    return answer.value("ok", false) ? answer["boxes"] : nlohmann::json::array();
}

std::vector<nlohmann::json> AccessibilityBus::wait_for_boxes(pid_t app, const BoxMatch& which, std::size_t count,
                                                             std::chrono::milliseconds timeout) const {
    std::vector<nlohmann::json> found;
    // The list is rebuilt on each poll, so a box that closes between polls drops out; on timeout
    // the last poll's matches are returned.
    wait_until([&] {
        found.clear();
        for (const auto& box : boxes(app))
            if (which(box)) found.push_back(box);
        return found.size() >= count;
    }, timeout, 200ms);
    return found;
}

bool AccessibilityBus::press(pid_t app, const std::string& title, const std::string& button, int index) const {
    return ask(app, {"press", title, button, std::to_string(index)}).value("ok", false);
}

}  // namespace e2e
