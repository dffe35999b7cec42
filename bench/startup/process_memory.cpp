/*
 * Starts programs through testing_support::spawn, reads their memory from /proc, and stops them.
 * end_processes sends SIGTERM to a process group and a list of pids, waits up to a grace period,
 * then sends SIGKILL to whatever remains. While waiting it polls alive, which reaps exited
 * children first. This way a killed child stops counting as alive once it becomes a zombie.
 */
#include "process_memory.hpp"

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

pid_t spawn(const std::vector<std::string>& argv, const testing_support::Environment& env,
            const std::filesystem::path& log) {
    testing_support::ProcessOptions options;
    options.argv = argv;
    options.env = env;
    // Standard output and standard error share one log file.
    options.stdout_path = options.stderr_path = log;
    options.own_process_group = true;
    try {
        // An exception from the shared spawn becomes -1, which callers test as pid <= 0.
        return testing_support::spawn(options);
    } catch (const std::exception&) {
        return -1;
    }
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
        // At most 100 lines are read. A process that has ended has no readable file, gets no Pss
        // line, and is left out of the result.
        for (int i = 0; i < 100 && std::getline(rollup, line); ++i) {
            std::istringstream fields(line);
            std::string key;
            long value = 0;
            if (!(fields >> key >> value)) continue;
            // Values are in kB. For example, Pss_Anon 1200 and Pss_Shmem 300 give anon_kib 1500.
            if (key == "Pss:") m.pss_kib = value, found = true;
            else if (key == "Pss_Anon:" || key == "Pss_Shmem:") m.anon_kib += value;
        }
        if (found) out.push_back(std::move(m));
    }
    return out;
}

void reap_children() {
    int status;
    // With WNOHANG, waitpid returns 0 when no child has exited and -1 when there are no children.
    // Either result ends the loop, and the count caps it at 10000.
    for (int i = 0; i < 10000 && ::waitpid(-1, &status, WNOHANG) > 0; ++i) {
    }
}

bool alive(pid_t pid) {
    reap_children();
    auto stat = testing_support::read_stat(pid);
    // 'Z' is a zombie and 'X' a dead task; neither counts as alive.
    return stat && stat->state != 'Z' && stat->state != 'X';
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
    // A negative pid signals the whole group. group <= 0 is skipped, because kill(0) would signal
    // this process's own group and kill(1) the init process.
    if (group > 0) ::kill(-group, SIGTERM);
    for (pid_t pid : pids) ::kill(pid, SIGTERM);
    wait_for_end(grace);
    if (group > 0) ::kill(-group, SIGKILL);
    // SIGKILL goes only to the listed pids still alive after the grace period.
    for (pid_t pid : left()) ::kill(pid, SIGKILL);
    wait_for_end(std::chrono::seconds(5));
    return left();
}

}  // namespace startup_bench
