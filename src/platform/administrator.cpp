#include "platform/administrator.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace platform {

int run_and_wait(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool run_as_administrator(const std::vector<std::string>& command, const CommandRunner& runner) {
    if (command.empty() || command.front().empty() || command.front().front() != '/') return false;
    std::vector<std::string> argv{pkexec_path};
    argv.insert(argv.end(), command.begin(), command.end());
    return runner(argv) == 0;
}

}  // namespace platform
