/*
 * Does the process handling of the benchmark directly on POSIX and /proc. spawn forks and execs a
 * program with exactly the given environment, in a process group of its own. Its stdin comes from
 * /dev/null and both output streams go to a log. process_tree builds a parent-to-child map from
 * every /proc/<pid>/stat and walks it from a root. memory_of sums PSS from smaps_rollup. alive and
 * end_processes use the same stat reader to decide when a process has ended.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace startup_bench {

namespace {

// The state letter and parent pid of /proc/<pid>/stat, read after the
// command name (which may hold spaces and parentheses).
bool read_stat(pid_t pid, char& state, pid_t& parent) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    // In "1234 (a b) S 1 ...", the text after the last ')' yields the state 'S' and the parent 1.
    std::istringstream rest(line.substr(close + 1));
    return static_cast<bool>(rest >> state >> parent);
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    std::error_code ec;
    // The error_code form leaves the list empty instead of throwing when /proc cannot be opened.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        long value = std::strtol(name.c_str(), &end, 10);
        // Only all-digit names are pids: "self" stops strtol at 's', so it is skipped.
        if (end && *end == '\0' && value > 0) pids.push_back(static_cast<pid_t>(value));
    }
    return pids;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& log) {
    std::vector<char*> args;
    // The strings outlive the exec call, so pointers to them are valid for execve.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // O_CLOEXEC keeps this descriptor out of the program. The dup2 copies in the child do not
    // carry the flag, so the output still reaches the log, which is truncated on each start.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // Signal dispositions and the mask are inherited through exec.
        sigset_t none;
        // A blocked signal mask and an ignored SIGPIPE would both survive exec, and main ignores
        // SIGPIPE, so both are reset here.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // An absolute path is executed directly; any other name is searched for along PATH. 127 is
        // the exit status when exec fails.
        if (args[0][0] == '/') ::execve(args[0], args.data(), envp.data());
        else ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    if (pid > 0) ::setpgid(pid, pid);  // also here, so that it holds before either side goes on
    // -1 when fork fails.
    return pid;
}

std::vector<pid_t> process_tree(pid_t root) {
    // Maps each parent to its children; processes that end between listing and reading are
    // skipped.
    std::multimap<pid_t, pid_t> children;
    for (pid_t pid : all_pids()) {
        char state;
        pid_t parent;
        if (read_stat(pid, state, parent)) children.emplace(parent, pid);
    }
    std::vector<pid_t> tree{root};
    // Breadth-first from the root. For example, root 100 with children 101 and 102, where 101 has
    // child 103, gives [100, 101, 102, 103]. The size cap bounds the walk.
    for (std::size_t i = 0; i < tree.size() && tree.size() < 10000; ++i) {
        auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) tree.push_back(it->second);
    }
    return tree;
}

std::vector<ProcessMemory> memory_of(const std::vector<pid_t>& pids) {
    std::vector<ProcessMemory> out;
    for (pid_t pid : pids) {
        const std::string dir = "/proc/" + std::to_string(pid);
        ProcessMemory m;
        m.pid = pid;
        std::ifstream comm(dir + "/comm");
        std::getline(comm, m.name);
        std::ifstream rollup(dir + "/smaps_rollup");
        bool found = false;
        std::string line;
        for (int i = 0; i < 100 && std::getline(rollup, line); ++i) {
            std::istringstream fields(line);
            std::string key;
            long value = 0;
            if (!(fields >> key >> value)) continue;
            // Pss sets pss_kib and marks the process as found; the two anonymous lines add up into
            // anon_kib.
            if (key == "Pss:") m.pss_kib = value, found = true;
            else if (key == "Pss_Anon:" || key == "Pss_Shmem:") m.anon_kib += value;
        }
        if (found) out.push_back(std::move(m));
    }
    return out;
}

void reap_children() {
    int status;
    for (int i = 0; i < 10000 && ::waitpid(-1, &status, WNOHANG) > 0; ++i) {
    }
}

bool alive(pid_t pid) {
    reap_children();
    char state;
    pid_t parent;
    // A pid whose stat cannot be read, or that is a zombie or dead, counts as ended.
    return read_stat(pid, state, parent) && state != 'Z' && state != 'X';
}

std::vector<pid_t> end_processes(pid_t group, const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
    auto left = [&pids] {
        std::vector<pid_t> out;
        for (pid_t pid : pids)
            if (alive(pid)) out.push_back(pid);
        return out;
    };
    auto wait_for_end = [&](std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!left().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    // group <= 0 is skipped: -group would otherwise target this process's own group or the init
    // process.
    if (group > 0) ::kill(-group, SIGTERM);
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    wait_for_end(grace);
    // After the grace period the whole group gets SIGKILL, including members not in pids.
    if (group > 0) ::kill(-group, SIGKILL);
    for (pid_t pid : left()) ::kill(pid, SIGKILL);
    // A second wait of up to 5 s; what is still alive after it is returned.
    wait_for_end(std::chrono::seconds(5));
    return left();
}

}  // namespace startup_bench
