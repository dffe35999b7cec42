// Processes of the start-up benchmark: starting a program in a process group
// of its own (through the shared test support, which also finds every
// process it started), their memory, and ending them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "processes.hpp"

namespace startup_bench {

using testing_support::process_tree;

// Starts `argv` with exactly the environment `env` in a new process group,
// its output going to `log`. Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const testing_support::Environment& env,
            const std::filesystem::path& log);

struct ProcessMemory {
    pid_t pid = 0;
    std::string name;  // /proc/<pid>/comm
    long pss_kib = 0;  // Pss of /proc/<pid>/smaps_rollup
    long anon_kib = 0;  // its Pss_Anon + Pss_Shmem: memory not backed by files (heaps, buffers)
};
std::vector<ProcessMemory> memory_of(const std::vector<pid_t>& pids);

// True while `pid` exists and is not a zombie; reaps exited children first.
bool alive(pid_t pid);

// Ends the process group `group` and each of `pids`: SIGTERM, then SIGKILL
// to what is left after `grace`; waits a bounded time for all to be gone.
// Returns the pids still there at the end (normally none).
std::vector<pid_t> end_processes(pid_t group, const std::vector<pid_t>& pids, std::chrono::milliseconds grace);

// Collects the exit status of every exited child, without waiting.
void reap_children();

}  // namespace startup_bench
