// Stopping the framework's threads: every blocking wait of ours wakes when a
// stop is asked, stop_threads waits only as long as it must, and a thread
// that never ends is named rather than waited for without end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "framework/base/tasks.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopThreads, WakesAPauseAtOnceAndJoinsTheThread) {
    std::promise<bool> paused;
    auto outcome = paused.get_future();
    ASSERT_EQ(framework::spawn_thread([&] { paused.set_value(framework::pause_unless_stopped(1h)); }, "pauser"), "");

    auto asked = Clock::now();
    ASSERT_TRUE(framework::stop_threads(30s));
    EXPECT_LT(Clock::now() - asked, 10s) << "the pause was slept through";
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(outcome.get()) << "a stopped pause reports the stop";
    EXPECT_TRUE(framework::running_thread_names().empty());
}

TEST(StopThreads, APauseRunsItsFullLengthWhenNoStopIsAsked) {
    auto start = Clock::now();
    EXPECT_TRUE(framework::pause_unless_stopped(20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(StopThreads, ThreadsStartedAfterACompleteStopRunUntilTheirOwnStop) {
    ASSERT_TRUE(framework::stop_threads(30s));  // nothing running: done at once
    EXPECT_FALSE(framework::stop_requested());

    std::promise<bool> first_look;
    auto seen = first_look.get_future();
    std::promise<void> go_on;
    auto go = go_on.get_future().share();
    ASSERT_EQ(framework::spawn_thread([&, go] {
                  first_look.set_value(framework::stop_requested());
                  go.wait();
                  (void)framework::pause_unless_stopped(1h);
              }),
              "");
    EXPECT_FALSE(seen.get()) << "a new thread inherited the earlier stop";
    go_on.set_value();
    EXPECT_TRUE(framework::stop_threads(30s));
}

TEST(StopThreads, AThreadThatIgnoresTheStopIsNamedAndLeftRunning) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    ASSERT_EQ(framework::spawn_thread(
                  [&] {
                      std::unique_lock lock(mutex);
                      released_cv.wait(lock, [&] { return released; });  // deaf to the stop
                  },
                  "deaf"),
              "");

    EXPECT_FALSE(framework::stop_threads(50ms));
    EXPECT_EQ(framework::running_thread_names(), std::vector<std::string>{"deaf"});
    EXPECT_TRUE(framework::stop_requested()) << "the stop stays asked while a thread is left";

    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    EXPECT_TRUE(framework::stop_threads(30s));
    EXPECT_FALSE(framework::stop_requested());
}

TEST(StopThreads, StopCallbacksOfAThreadRunWhenTheStopIsAsked) {
    std::atomic<int> woken{0};
    std::promise<void> registered;
    auto ready = registered.get_future();
    ASSERT_EQ(framework::spawn_thread([&] {
                  std::stop_callback wake(framework::stop_token(), [&] { ++woken; });
                  registered.set_value();
                  (void)framework::pause_unless_stopped(1h);
              }),
              "");
    ready.wait();
    ASSERT_TRUE(framework::stop_threads(30s));
    EXPECT_EQ(woken.load(), 1);
}

// What the application does as it ends: a thread still running when the
// limit runs out is named in one line on standard error, and nothing is said
// when every thread stopped.
TEST(StopThreads, ThreadsLeftRunningAtTheLimitAreNamedInOneLine) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    auto deaf = [&] {
        std::unique_lock lock(mutex);
        released_cv.wait(lock, [&] { return released; });  // deaf to the stop
    };
    ASSERT_EQ(framework::spawn_thread(deaf, "meeting-monitor"), "");
    ASSERT_EQ(framework::spawn_thread(deaf), "");
    ASSERT_EQ(framework::spawn_thread([] { (void)framework::pause_unless_stopped(1h); }, "pauser"), "");

    testing::internal::CaptureStderr();
    bool all_stopped = framework::stop_threads_or_name_them(50ms);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(all_stopped);
    EXPECT_EQ(said, "threads still running 50 ms after they were asked to stop: meeting-monitor, (unnamed)\n");

    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();
    testing::internal::CaptureStderr();
    all_stopped = framework::stop_threads_or_name_them(30s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(all_stopped);
}

}  // namespace
