// The main-loop pump: it sees what the loop's own events and other threads
// make true, and gives up at its limit.
#include "main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing_support::pump_until;

TEST(PumpUntil, SeesWhatAnEventOfTheLoopMakesTrue) {
    bool ran = false;
    g_idle_add(
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &ran);
    EXPECT_TRUE(pump_until([&] { return ran; }, 20s));
}

// Nothing wakes the loop when another thread changes what the test waits
// for: a pump that only blocked on the loop would sleep through it, until
// the guard here wakes it.
TEST(PumpUntil, SeesWhatAnotherThreadMakesTrueWhileTheLoopIsIdle) {
    std::atomic<bool> asked{false}, set{false};
    std::thread setter([&] {
        asked.wait(false);
        set = true;
    });
    bool guard_fired = false;
    guint guard = g_timeout_add_seconds(
        20,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &guard_fired);
    EXPECT_TRUE(pump_until(
        [&] {
            asked = true;
            asked.notify_one();
            return set.load();
        },
        60s));
    setter.join();
    EXPECT_FALSE(guard_fired) << "the pump slept until the loop had an event";
    if (!guard_fired) g_source_remove(guard);
}

TEST(PumpUntil, AnswersFalseOnceTheLimitHasPassed) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pump_until([] { return false; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

}  // namespace
