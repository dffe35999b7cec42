// Child processes, temporary folders, bounded waiting and a private X
// display, for the tests and the benchmarks. Everything that a Process or an
// Xvfb owns is stopped by its PID when its owner goes away, also when a test
// fails half-way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Environment variables of a child, kept sorted by name.
using Environment = std::map<std::string, std::string>;

// This process's own environment.
Environment inherited_environment();

// Seconds since the epoch, the clock the test service stamps its records with.
double wall_seconds();

// Calls `done` every `step` until it answers true or `timeout` has passed;
// answers whether it did.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s,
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
    // A process group of its own (a Ctrl-C in the terminal then reaches only
    // the caller, and the group can be signalled as one).
    bool own_process_group = false;
};

// Starts a child with exactly `options.env` as its environment and answers
// its PID; the caller stops and reaps it. The child is killed when this
// process dies.
pid_t spawn(const ProcessOptions& options);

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

// The state letter and the parent of a process, from /proc/<pid>/stat.
struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
};
std::optional<ProcessStat> read_stat(pid_t pid);
// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// `root` and every process below it (by parent), root first.
std::vector<pid_t> process_tree(pid_t root);

// An Xvfb server with one 1920x1080 screen on a display number that the
// server picks itself (-displayfd). Throws when it does not take clients
// within `timeout`.
class Xvfb {
public:
    Xvfb(const std::filesystem::path& log, std::chrono::milliseconds timeout = 20s, bool own_process_group = false);

    // ":N"
    const std::string& display() const { return display_; }
    pid_t pid() const { return process_.pid(); }
    void stop() { process_.stop(); }

private:
    Process process_;
    std::string display_;
};

// Makes this process the reaper of its orphaned descendants (the web view's
// helper processes, forked daemons), so that they can be found and stopped.
void become_child_subreaper();
// Stops, by PID, every child of this process that is still there, and reaps it.
void stop_stray_children();

}  // namespace testing_support
