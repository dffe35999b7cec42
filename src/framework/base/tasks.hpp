// Threads and the background task runtime.
//
// Every thread the program starts goes through spawn_thread, which keeps a
// list of them. When the main loop ends, the framework asks them all to stop
// (stop_threads) and waits a bounded time for them to end: their blocking
// waits (a pause, an accept, a transfer, an answer from the main thread)
// watch the stop token and return early once it is asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace framework {

// Thrown by fail() off the main thread; the thread wrappers below catch it,
// write it to standard error and end the thread (locks held while it
// unwinds are poisoned).
struct FatalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A fatal failure: writes `message` to standard error and, on the main
// thread, ends the process with exit status 101; on any other thread it
// ends that thread only.
[[noreturn]] void fail(const std::string& message);

// Marks the calling thread as the main thread (done by the application).
void mark_main_thread();
bool on_main_thread();

// Ends the process with `status` at once: standard streams are flushed, but
// no static object is destroyed and no exit handler runs, so nothing is torn
// down under the feet of threads still running (the toolkit's among them).
[[noreturn]] void end_process(int status);

// Starts a thread; returns the system's error text when the thread cannot
// be started. An empty name leaves the thread unnamed; stack_size 0 takes
// the system's default. The thread is joined by the runtime once it ends.
std::string spawn_thread(std::function<void()> body, const std::string& name = {},
                         std::size_t stack_size = 0);

// Starts a thread and treats a failure to start it as fatal
// ("failed to spawn thread" and the system's error).
void spawn_thread_or_fail(std::function<void()> body, const std::string& name = {});

// Hands a task to the background task runtime. Any number of tasks may run,
// and block, at once.
void spawn_task(std::function<void()> task);

// ---- stopping ----------------------------------------------------------------

// The stop token the calling thread watches: its own for a thread started
// by spawn_thread, the runtime's current one for any other thread.
std::stop_token stop_token();
inline bool stop_requested() { return stop_token().stop_requested(); }

// Waits `length`, or less when a stop is asked; false when it was asked.
bool pause_unless_stopped(std::chrono::steady_clock::duration length);

// Asks every thread started through spawn_thread to stop, waits up to
// `limit` for them to end and joins those that did. True when none is left
// running; the runtime then takes new threads with a fresh stop token. The
// names of threads still running are what running_thread_names gives.
bool stop_threads(std::chrono::steady_clock::duration limit);
std::vector<std::string> running_thread_names();

// stop_threads, and when threads are still running at the limit, one line
// on standard error that names them.
bool stop_threads_or_name_them(std::chrono::steady_clock::duration limit);

// How long the framework waits for its threads when the main loop has ended.
inline constexpr std::chrono::seconds stop_limit{5};

// For a thread that will never return (it waits for the process to end or
// to be replaced): the runtime stops counting it, then it blocks for good.
[[noreturn]] void block_until_process_ends();

}  // namespace framework
