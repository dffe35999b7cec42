#include "framework/base/tasks.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace framework {

namespace {
std::thread::id main_thread_id;

struct RunningThread {
    std::uint64_t id;
    pthread_t handle;
    std::string name;
};

// The threads started through spawn_thread. Never destroyed: a thread that
// did not stop in time may still use it while the process ends.
struct Runtime {
    std::mutex mutex;
    std::condition_variable changed;
    std::stop_source source;
    std::uint64_t next_id = 1;
    std::vector<RunningThread> running;
    std::vector<pthread_t> finished;  // ended, not yet joined
};

Runtime& runtime() {
    static Runtime* r = new Runtime;
    return *r;
}

// The calling thread's own record, for a thread started by spawn_thread.
thread_local std::uint64_t own_id = 0;
thread_local std::optional<std::stop_token> own_token;

struct ThreadStart {
    std::function<void()> body;
    std::string name;
    std::uint64_t id = 0;
    std::stop_token token;
};

// Moves the calling thread's record to the finished list (or drops it when
// `joinable` is false) and wakes stop_threads.
void leave_running(bool joinable) {
    Runtime& r = runtime();
    {
        std::lock_guard lock(r.mutex);
        auto it = std::find_if(r.running.begin(), r.running.end(), [](const auto& t) { return t.id == own_id; });
        if (it == r.running.end()) return;
        if (joinable) r.finished.push_back(it->handle);
        r.running.erase(it);
    }
    r.changed.notify_all();
}

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    own_id = start->id;
    own_token = start->token;
    try {
        start->body();
    } catch (const FatalError&) {
        // fail() has written the message; the thread ends here.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread panicked: %s\n", e.what());
    }
    start.reset();  // the body's captures go before the thread counts as ended
    leave_running(true);
    return nullptr;
}

void join_all(const std::vector<pthread_t>& threads) {
    for (pthread_t t : threads) pthread_join(t, nullptr);
}

// Joins the threads that have ended since the last call.
void reap_finished() {
    Runtime& r = runtime();
    std::vector<pthread_t> done;
    {
        std::lock_guard lock(r.mutex);
        done.swap(r.finished);
    }
    join_all(done);
}

}  // namespace

void end_process(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }
bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    if (on_main_thread()) end_process(101);
    throw FatalError(message);
}

std::string spawn_thread(std::function<void()> body, const std::string& name, std::size_t stack_size) {
    reap_finished();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size != 0) {
        if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
            pthread_attr_destroy(&attr);
            return std::strerror(rc);
        }
    }
    Runtime& r = runtime();
    // The lock is held until the thread is listed, so that it cannot leave
    // the running list before it is on it. It can still run its body and end
    // before pthread_create returns here: from then on its ThreadStart is its
    // own, and what the listing needs is kept on this side.
    std::lock_guard lock(r.mutex);
    const std::uint64_t id = r.next_id++;
    auto* start = new ThreadStart{std::move(body), name, id, r.source.get_token()};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;  // no thread took it
        return std::strerror(rc);
    }
    r.running.push_back(RunningThread{id, thread, name});
    return {};
}

void spawn_thread_or_fail(std::function<void()> body, const std::string& name) {
    if (auto error = spawn_thread(std::move(body), name); !error.empty()) fail("failed to spawn thread: " + error);
}

void spawn_task(std::function<void()> task) { spawn_thread_or_fail(std::move(task), "task"); }

std::stop_token stop_token() {
    if (own_token) return *own_token;
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    return r.source.get_token();
}

bool pause_unless_stopped(std::chrono::steady_clock::duration length) {
    auto token = stop_token();
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, token, length, [] { return false; });
    return !token.stop_requested();
}

bool stop_threads(std::chrono::steady_clock::duration limit) {
    Runtime& r = runtime();
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::stop_source source;
    {
        std::lock_guard lock(r.mutex);
        source = r.source;
    }
    // Outside the lock: the stop callbacks that the threads registered run
    // here, and may take it.
    source.request_stop();
    std::vector<pthread_t> done;
    bool all_ended;
    {
        std::unique_lock lock(r.mutex);
        r.changed.wait_until(lock, deadline, [&] { return r.running.empty(); });
        done.swap(r.finished);
        all_ended = r.running.empty();
        if (all_ended) r.source = std::stop_source();
    }
    join_all(done);
    return all_ended;
}

std::vector<std::string> running_thread_names() {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& t : r.running) names.push_back(t.name.empty() ? "(unnamed)" : t.name);
    return names;
}

bool stop_threads_or_name_them(std::chrono::steady_clock::duration limit) {
    if (stop_threads(limit)) return true;
    std::string names;
    for (const auto& name : running_thread_names()) names += (names.empty() ? "" : ", ") + name;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    std::fprintf(stderr, "threads still running %lld ms after they were asked to stop: %s\n",
                 static_cast<long long>(ms), names.c_str());
    std::fflush(stderr);
    return false;
}

void block_until_process_ends() {
    if (own_id != 0) {
        pthread_detach(pthread_self());
        leave_running(false);
    }
    for (;;) ::pause();
}

}  // namespace framework
