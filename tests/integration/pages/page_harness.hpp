// Runs one built-in page in a real WebKit web view under a virtual clock.
//
// Before the page's own scripts run, the harness replaces setTimeout,
// clearTimeout, setInterval, clearInterval, requestAnimationFrame,
// cancelAnimationFrame, Date and performance.now with a clock that moves only
// when the test advances it (`window.__clock`), and records page errors
// (`window.__errors`) and key presses (`window.__keys`). Navigations away
// from the loaded page are recorded and cancelled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace page_test {

// The page with this key from the build's page table, expanded.
std::string builtin_page(std::string_view key);

class PageHarness {
public:
    // Loads `html` with `scripts` added, in order, after the clock, all at
    // document start.
    PageHarness(const std::string& html, const std::vector<std::string>& scripts, int width, int height);
    ~PageHarness();
    PageHarness(const PageHarness&) = delete;
    PageHarness& operator=(const PageHarness&) = delete;

    // The value of a script, as JSON; a script that throws fails the test.
    nlohmann::json eval(const std::string& script);
    bool truthy(const std::string& script) { return eval("!!(" + script + ")").get<bool>(); }

    // Moves the virtual clock on by `ms`, running every timer that falls due
    // on the way, in order.
    void advance(double ms);
    // Runs the animation-frame callbacks requested so far.
    void frame();
    // Waits (on real time, up to a few seconds) until the script is truthy.
    bool wait_until(const std::string& script);
    // Lets the web view work for a short real-time moment, so that anything
    // already under way (a navigation, a rejected promise) shows.
    void settle();

    // Focuses the element and presses and releases a key on the real
    // keyboard (a GDK key value such as GDK_KEY_Return).
    void press_key(const std::string& element_script, unsigned keyval);

    // Waits (on real time, up to a few seconds) for the page to try to
    // navigate away.
    bool wait_for_navigation();
    // URLs the page tried to navigate to since it loaded.
    const std::vector<std::string>& navigations() const;

    struct Impl;

private:
    Impl* impl_;
};

}  // namespace page_test
