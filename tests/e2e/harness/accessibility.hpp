// The accessibility bus of a test session, and a client that reads and drives
// an app's menus and message boxes through it by role and name, as a screen
// reader does (accessibility.py).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "process.hpp"

namespace e2e {

class AccessibilityBus {
public:
    // Starts the bus launcher on the session bus and display of `session`.
    AccessibilityBus(const std::filesystem::path& dir, Environment session, std::filesystem::path script_dir);

    // What an app's environment needs to show itself on the bus.
    static Environment app_env() { return {{"NO_AT_BRIDGE", "0"}}; }

    // The app's menu bar: [{"kind": "menu", "name", "items": [{"kind":
    // "item" | "check" | "separator", "name", "checked", "enabled"}]}];
    // nothing while the app has none on the bus.
    std::optional<nlohmann::json> menus(pid_t app) const;
    // The check state of the item `name` in the menu `menu`.
    std::optional<bool> checked(pid_t app, const std::string& menu, const std::string& name) const;
    // Opens each menu on `path` and activates its last item.
    bool choose(pid_t app, const std::vector<std::string>& path) const;
    // The app's message boxes and dialogs: [{"role", "title", "texts",
    // "buttons", "showing"}], texts without the empty ones; none while the
    // app is not on the bus. A GTK message box is titled after its kind
    // ("Question"): its window title is not in the tree.
    nlohmann::json boxes(pid_t app) const;
    // The boxes that `which` picks, once there are `count` of them (waits up
    // to `timeout`); fewer when they do not come.
    using BoxMatch = std::function<bool(const nlohmann::json& box)>;
    std::vector<nlohmann::json> wait_for_boxes(pid_t app, const BoxMatch& which, std::size_t count,
                                               std::chrono::milliseconds timeout) const;
    // Presses `button` in the `index`-th box titled `title`.
    bool press(pid_t app, const std::string& title, const std::string& button, int index = 0) const;

private:
    nlohmann::json ask(pid_t app, const std::vector<std::string>& args) const;
    Environment env_;
    std::filesystem::path script_;
    Process launcher_;
};

// A test fixture whose session also has an accessibility bus; launch the app
// with AccessibilityBus::app_env() added to its environment.
template <class Base>
class WithAccessibility : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        a11y_ = std::make_unique<AccessibilityBus>(this->home().home().parent_path() / "a11y",
                                                   this->app_environment(), BuildPaths::harness_scripts());
    }
    void TearDown() override {
        // Before the harness stops what is left of this process's children.
        a11y_.reset();
        Base::TearDown();
    }
    AccessibilityBus& a11y() { return *a11y_; }

private:
    std::unique_ptr<AccessibilityBus> a11y_;
};

}  // namespace e2e
