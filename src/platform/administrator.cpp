/*
 * Starts programs directly through posix_spawn, with no shell, collects their standard error
 * through a pipe and waits for their exit status. run_as_administrator only checks the command,
 * puts pkexec in front of it and hands the list to a runner, so a caller can pass a runner other
 * than run_and_wait.
 */
#include "platform/administrator.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace platform {

CommandResult run_and_wait(const std::vector<std::string>& argv, int input) {
    CommandResult result;
    if (argv.empty()) return result;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int errors[2];
    // Both ends are close-on-exec, so the child gets the write end only as its standard error
    // through dup2.
    if (::pipe2(errors, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    pid_t pid;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    if (spawned != 0) {
        ::close(errors[0]);
        return result;
    }
    char buffer[4096];
    // The pipe is drained before waitpid, so a child writing much to standard error cannot block
    // on a full pipe.
    for (;;) {
        ssize_t n = ::read(errors[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Reading goes on past the cap to keep draining; a chunk begun under 64 KiB is kept whole,
        // so up to 64 KiB + 4095 bytes can be stored.
        if (result.error_output.size() < 64 * 1024) result.error_output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(errors[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return result;
    // A child ended by a signal gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult run_as_administrator(const std::vector<std::string>& command, int input, const CommandRunner& runner) {
    // An empty list, or a first item that is not an absolute path, is not run: the default result,
    // status -1.
    if (command.empty() || command.front().empty() || command.front().front() != '/') return {};
    std::vector<std::string> argv{pkexec_path};
    argv.insert(argv.end(), command.begin(), command.end());
    return runner(argv, input);
}

}  // namespace platform
