// Stopping the framework's threads: every blocking wait of ours wakes when a
// stop is asked, stop_threads waits only as long as it must, and a thread
// that never ends is named rather than waited for without end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/base/tasks.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many writable private mappings of the process are about `size` bytes
// long: a thread that ended but was never joined keeps its whole stack
// mapped.
int mappings_of_size(std::size_t size) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
        const std::size_t length = to - from;
        if (std::string(perms) == "rw-p" && length <= size && length + (64u << 10) > size) ++count;
    }
    return count;
}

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

// Many short threads started from several threads at once, each of which
// may end before the call that started it has returned: every one runs,
// leaves the running list under the id it was listed with, and is joined,
// at the next start or at the stop. A record listed under a wrong id would
// stay "running" for good and the stop would fail.
TEST(StopThreads, ShortThreadsStartedFromSeveralThreadsAllEndAndAreJoined) {
    constexpr int starters = 8;
    constexpr int per_starter = 40;
    constexpr std::size_t stack = (3u << 20) + (192u << 10);  // a size nothing else maps
    ASSERT_TRUE(framework::stop_threads(30s));
    const int before = mappings_of_size(stack);

    std::atomic<int> ran{0};
    std::atomic<int> start_failures{0};
    std::promise<void> go_on;
    auto go = go_on.get_future().share();
    std::vector<std::thread> threads;
    for (int s = 0; s < starters; ++s) {
        threads.emplace_back([&, go] {
            go.wait();
            for (int i = 0; i < per_starter; ++i)
                if (!framework::spawn_thread([&] { ++ran; }, "short", stack).empty()) ++start_failures;
        });
    }
    go_on.set_value();
    for (auto& t : threads) t.join();

    ASSERT_EQ(start_failures.load(), 0);
    ASSERT_TRUE(framework::stop_threads(30s)) << "threads left running: " << framework::running_thread_names().size();
    EXPECT_EQ(ran.load(), starters * per_starter);
    EXPECT_TRUE(framework::running_thread_names().empty());
    // Unjoined, all 320 stacks would stay mapped; joined, the C library keeps
    // at most a small cache of them (40 MiB).
    EXPECT_LT(mappings_of_size(stack) - before, 32) << "ended threads were not joined";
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
