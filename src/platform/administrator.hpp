// Running a command with administrator rights, through the system's
// password prompt (pkexec).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

struct CommandResult {
    int status = -1;           // the exit status; -1 when it could not be started or did not exit normally
    std::string error_output;  // what it wrote to its standard error
};

// Runs argv[0] (an absolute path) with the arguments that follow, no shell
// in between, its standard input read from the descriptor `input` (none:
// -1), and waits for it.
using CommandRunner = std::function<CommandResult(const std::vector<std::string>& argv, int input)>;
CommandResult run_and_wait(const std::vector<std::string>& argv, int input = -1);

inline constexpr const char* pkexec_path = "/usr/bin/pkexec";

// Runs `command` (an argv list whose first item is an absolute path) as the
// administrator, after the system's prompt: "/usr/bin/pkexec" followed by
// `command`, handed to `runner`. pkexec answers 126 or 127 when the prompt
// was refused or cancelled; otherwise the status is the command's.
CommandResult run_as_administrator(const std::vector<std::string>& command, int input,
                                   const CommandRunner& runner = run_and_wait);

}  // namespace platform
