// Threads and the background task runtime.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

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
// no static object is destroyed under the feet of threads still running.
[[noreturn]] void end_process(int status);

// Starts a detached thread; returns the system's error text when the thread
// cannot be started. An empty name leaves the thread unnamed; stack_size 0
// takes the system's default.
std::string spawn_thread(std::function<void()> body, const std::string& name = {},
                         std::size_t stack_size = 0);

// Starts a detached thread and treats a failure to start it as fatal
// ("failed to spawn thread" and the system's error).
void spawn_thread_or_fail(std::function<void()> body);

// Hands a task to the background task runtime and detaches it. Any number
// of tasks may run, and block, at once.
void spawn_task(std::function<void()> task);

}  // namespace framework
