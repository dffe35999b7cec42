/*
 * Process helpers for Linux tests: file reading and writing, temporary folders, polling waits,
 * child processes started with fork and execvpe with input from /dev/null and output to files or
 * pipes, /proc reading for a process's state and parent, a headless X server, and clean-up of
 * stray children. Process owns one pid and records its decoded status once; stop(), also run by
 * the destructor and by move assignment, escalates from SIGTERM to SIGKILL. run_command instead
 * collects a child's output through pipes under one deadline.
 */
#include "processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testing_support {

// Wall-clock seconds since the epoch, unlike the steady Clock used for deadlines here.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// `done` is asked before the deadline is checked, so it is asked once more after the last sleep;
// with a zero timeout it is asked exactly once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open leaves the stream failed too, so the flush check reports it as well.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The text is written beside the target and renamed over it, so readers see either the old file or
// the whole new one.
void replace_file(const std::filesystem::path& path, const std::string& text) {
    auto part = path;
    part += ".part";
    write_file(part, text);
    std::filesystem::rename(part, path);
}

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp replaces the six X's in place, hence the writable buffer of `pattern`.
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored because a destructor must not throw.
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Everything is prepared before fork, so the child only passes pointers; argv and envp point into
// `storage`, which is filled completely before any pointer is taken, so no reallocation moves
// them.
struct ExecArgs {
    std::vector<std::string> storage;
    std::vector<char*> argv, envp;

    ExecArgs(const std::vector<std::string>& args, const Environment& env) {
        storage = args;
        for (const auto& [name, value] : env) storage.push_back(name + "=" + value);
        for (size_t i = 0; i < storage.size(); ++i)
            (i < args.size() ? argv : envp).push_back(storage[i].data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
    }
};

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const ExecArgs& args, pid_t parent, int in, int out, int err, int fd3,
                             bool own_process_group = false) {
    if (own_process_group) setpgid(0, 0);
    // Should the test process be killed (a test's time-out), its children go
    // with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // gives up at once.
    if (getppid() != parent) _exit(127);
    // Descriptors 0 to 2 first: what they come from is never below 3.
    if (in >= 0) dup2(in, 0);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    // A failed move of the extra descriptor onto 3 ends the child, since the descriptor is what
    // the caller hands over.
    if (fd3 >= 0 && fd3 != 3 && dup2(fd3, 3) < 0) _exit(127);
    // Closes every inherited descriptor above the standard ones, and above 3 when it is kept.
    close_range(fd3 >= 0 ? 4 : 3, ~0U, 0);
    // dup2 clears close-on-exec on the copy, but when fd3 already was 3 its own flag would close
    // it at exec, so it is cleared here.
    if (fd3 >= 0) fcntl(3, F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask and SIGPIPE's disposition carry over through exec, so both are reset
    // to the defaults.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execvpe(args.argv[0], args.argv.data(), args.envp.data());
    // Reached only when exec fails; 127 is what a shell reports for a command it cannot run.
    _exit(127);
}

// An empty path means /dev/null; output is appended, so several processes can share a log.
int open_output(const std::filesystem::path& path) {
    const char* name = path.empty() ? "/dev/null" : path.c_str();
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + std::string(name));
    return fd;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Example: a child killed by SIGKILL (9) gives 137; any other status gives -1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

extern "C" char** environ;

Environment inherited_environment() {
    Environment env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        // Entries without '=' are skipped.
        if (eq != std::string_view::npos) env.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    return env;
}

pid_t spawn(const ProcessOptions& options) {
    if (options.argv.empty()) throw std::invalid_argument("no command");
    ExecArgs args(options.argv, options.env);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open_output(options.stdout_path);
    int err = open_output(options.stderr_path);
    const pid_t parent = getpid();
    pid_t pid = fork();
    // The child never returns from exec_child.
    if (pid == 0) exec_child(args, parent, in, out, err, options.fd3, options.own_process_group);
    // errno is saved before setpgid and close can change it.
    const int fork_errno = errno;
    // Also here, so that the group exists before either side goes on.
    if (pid > 0 && options.own_process_group) setpgid(pid, pid);
    close(in);
    close(out);
    close(err);
    // A failed fork is reported only after the descriptors are closed.
    if (pid < 0) throw std::system_error(fork_errno, std::generic_category(), "fork");
    return pid;
}

Process::Process(ProcessOptions options) : options_(std::move(options)) { pid_ = spawn(options_); }

Process::~Process() { stop(); }

Process::Process(Process&& other) noexcept
    : options_(std::move(other.options_)), pid_(other.pid_), status_(other.status_) {
    // A moved-from object keeps -1, so its destructor's stop() does nothing.
    other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped before another is taken over.
        stop();
        options_ = std::move(other.options_);
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

// True once the status is known. ECHILD, when the pid was reaped elsewhere or is no child of this
// process, is recorded as status -1. Without blocking, false means still running.
bool Process::reap(bool block) {
    if (pid_ < 0 || status_) return true;
    int status = 0;
    pid_t got = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got == pid_) {
        status_ = decode_status(status);
        return true;
    }
    if (got < 0 && errno == ECHILD) {
        status_ = -1;
        return true;
    }
    return false;
}

bool Process::running() { return pid_ > 0 && !reap(false); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return std::nullopt;
    // Returns nullopt when the child still runs after `timeout`.
    wait_until([&] { return reap(false); }, timeout, 20ms);
    return status_;
}

void Process::stop() {
    if (pid_ < 0 || status_) return;
    // A child that has already ended is only reaped, never signalled.
    if (reap(false)) return;
    kill(pid_, SIGTERM);
    // The child gets five seconds to end on SIGTERM before SIGKILL and a blocking reap.
    if (wait(5s)) return;
    kill(pid_, SIGKILL);
    reap(true);
}

CommandResult run_command(const std::vector<std::string>& argv, const Environment& env,
                          std::chrono::milliseconds timeout) {
    ExecArgs args(argv, env);
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::system_error(errno, std::generic_category(), "pipe");
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) exec_child(args, parent, in, out_pipe[1], err_pipe[1], -1);
    // The parent closes its write ends so that reads see end of input once the child and anything
    // it started close theirs.
    close(in);
    close(out_pipe[1]);
    close(err_pipe[1]);
    CommandResult result;
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    const auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    bool timed_out = false;
    // Both pipes are read as data comes, so a child that fills one of them is never left blocked
    // on it.
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // poll waits at most for the time left; EINTR goes round again, other errors stop reading.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR count as readable, so the read that returns 0 or fails closes
            // that pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    // On time-out the child is killed before it is reaped.
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    // The pipes are closed; a child that still runs is past its deadline.
    const auto reap_deadline = Clock::now() + (timed_out ? 5s : timeout);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= reap_deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // A time-out gives status -1, whatever the killed child's status decodes to.
    result.status = timed_out ? -1 : decode_status(status);
    return result;
}

// Orphaned descendants are then reparented to this process instead of to init, where children_of
// and stop_stray_children find them.
void become_child_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

std::optional<ProcessStat> read_stat(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    auto close_paren = stat.rfind(')');
    // A process that is gone reads as an empty file and gives nullopt.
    if (close_paren == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close_paren + 1));
    ProcessStat found;
    if (!(rest >> found.state >> found.parent)) return std::nullopt;
    return found;
}

namespace {

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only names made wholly of digits are processes; "self" and other entries are skipped.
        if (pid > 0 && !*end) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

}  // namespace

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (pid_t pid : all_pids())
        if (auto stat = read_stat(pid); stat && stat->parent == parent) found.push_back(pid);
    return found;
}

// A breadth-first walk over one snapshot of parent links, with the root first even when it no
// longer exists; the cap of 10000 bounds the walk.
std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (pid_t pid : all_pids())
        if (auto stat = read_stat(pid)) children.emplace(stat->parent, pid);
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size() && tree.size() < 10000; ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

Xvfb::Xvfb(const std::filesystem::path& log, std::chrono::milliseconds timeout, bool own_process_group) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC)) throw std::system_error(errno, std::generic_category(), "pipe");
    ProcessOptions options;
    // -displayfd 3 makes Xvfb write its display number on descriptor 3, which is the pipe's write
    // end passed as fd3.
    options.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
    options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    options.stdout_path = options.stderr_path = log;
    options.fd3 = ready[1];
    options.own_process_group = own_process_group;
    try {
        process_ = Process(std::move(options));
    } catch (...) {
        // If the spawn fails, both pipe ends are closed before the error goes on.
        close(ready[0]);
        close(ready[1]);
        throw;
    }
    // The parent drops its write end so that the read returns 0 if Xvfb exits without writing.
    close(ready[1]);
    // The server writes its display number once it accepts clients.
    std::string number;
    const auto deadline = Clock::now() + timeout;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd fd{ready[0], POLLIN, 0};
        // The 200 ms poll lets the deadline be checked again while Xvfb stays silent.
        if (poll(&fd, 1, 200) <= 0) continue;
        char buffer[32];
        ssize_t n = read(ready[0], buffer, sizeof buffer);
        // End of input or an error means Xvfb will not answer, so waiting stops.
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    close(ready[0]);
    if (number.find('\n') == std::string::npos)
        throw std::runtime_error("Xvfb did not come up; see " + log.string());
    // Example: "99\n" gives the display ":99".
    display_ = ":" + number.substr(0, number.find('\n'));
}

void stop_stray_children() {
    // A reaped child can leave children of its own behind, which then come to
    // this process in turn: a few rounds catch them.
    for (int round = 0; round < 5; ++round) {
        auto strays = children_of(getpid());
        if (strays.empty()) return;
        // Every stray gets SIGTERM first, then up to three seconds each to end before SIGKILL and
        // a blocking wait.
        for (pid_t pid : strays) kill(pid, SIGTERM);
        for (pid_t pid : strays) {
            int status = 0;
            bool gone = wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; }, 3s, 20ms);
            if (!gone) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
    }
}

}  // namespace testing_support
