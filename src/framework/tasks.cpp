/*
 * Starts detached threads and handles fatal failures. fail() ends the process when called on the
 * thread that mark_main_thread() recorded; on any other thread it throws FatalError, which
 * thread_main catches so only that thread ends. Until mark_main_thread() runs, the stored id
 * matches no thread, so on_main_thread() is false everywhere.
 */
#include "framework/tasks.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace framework {

namespace {
std::thread::id main_thread_id;

struct ThreadStart {
    std::function<void()> body;
    std::string name;
};

void* thread_main(void* arg) {
    // Owns the heap start record from here, so it is freed when the thread returns.
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    // Linux thread names hold at most 15 bytes plus the terminator; a longer name would make the
    // call fail.
    if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    try {
        start->body();
    } catch (const FatalError&) {
        // fail() has written the message; the thread ends here.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread panicked: %s\n", e.what());
    }
    return nullptr;
}
}  // namespace

void end_process(int status) {
    // _exit skips stdio's own flushing, so every output stream is flushed first.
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
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) {
        if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
            pthread_attr_destroy(&attr);
            // pthread calls return the error number instead of setting errno.
            return std::strerror(rc);
        }
    }
    // Heap-allocated because the detached thread may outlive this call; it is deleted here only
    // when pthread_create fails.
    auto* start = new ThreadStart{std::move(body), name};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        return std::strerror(rc);
    }
    return {};
}

void spawn_thread_or_fail(std::function<void()> body) {
    if (auto error = spawn_thread(std::move(body)); !error.empty()) fail("failed to spawn thread: " + error);
}

void spawn_task(std::function<void()> task) { spawn_thread_or_fail(std::move(task)); }

}  // namespace framework
