// Child processes, temporary folders and bounded waiting for the end-to-end
// harness. Everything started here is stopped by its PID when its owner goes
// away, also when a test fails half-way.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Environment variables of a child, kept sorted by name.
using Environment = std::map<std::string, std::string>;

// Seconds since the epoch, the clock the test service stamps its records with.
double wall_seconds();

// Calls `done` every `step` until it answers true or `timeout` has passed;
// answers whether it did.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = 100ms);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
// Writes to a neighbour first and renames, so that a reader never sees half.
void replace_file(const std::filesystem::path& path, const std::string& text);

// A folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ProcessOptions {
    std::vector<std::string> argv;
    Environment env;
    // Where standard output and error go; empty: /dev/null.
    std::filesystem::path stdout_path, stderr_path;
    // A descriptor that the child gets as its descriptor 3; -1: none.
    int fd3 = -1;
};

// One child process. Stopping sends SIGTERM, waits a few seconds, then
// SIGKILL, and reaps it.
class Process {
public:
    Process() = default;
    explicit Process(ProcessOptions options);
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;

    pid_t pid() const { return pid_; }
    const ProcessOptions& options() const { return options_; }
    bool running();
    // The exit status (or 128 + signal) once the process has ended within
    // `timeout`; nothing while it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::optional<int> exit_status() const { return status_; }
    void stop();

private:
    bool reap(bool block);
    ProcessOptions options_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct CommandResult {
    int status = -1;  // exit status, 128 + signal, or -1 when it timed out
    std::string out, err;
};

// Runs a short command to its end (killed after `timeout`) and collects its
// output.
CommandResult run_command(const std::vector<std::string>& argv, const Environment& env,
                          std::chrono::milliseconds timeout = 30s);

// Makes this process the reaper of its orphaned descendants (the web view's
// helper processes, forked daemons), so that they can be found and stopped.
void become_child_subreaper();
// Stops, by PID, every child of this process that is still there, and reaps it.
void stop_stray_children();

}  // namespace e2e
