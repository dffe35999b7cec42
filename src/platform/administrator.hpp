// Running a command with administrator rights, through the system's
// password prompt (pkexec).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// Runs argv[0] (an absolute path) with the arguments that follow, no shell
// in between, and waits for it: its exit status, or -1 when it could not be
// started or did not exit normally.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;
int run_and_wait(const std::vector<std::string>& argv);

inline constexpr const char* pkexec_path = "/usr/bin/pkexec";

// Runs `command` (an argv list whose first item is an absolute path) as the
// administrator, after the system's prompt: "/usr/bin/pkexec" followed by
// `command`, handed to `runner`. True when the command ran and exited with
// status 0; false when the prompt was refused or cancelled, or the command
// failed.
bool run_as_administrator(const std::vector<std::string>& command, const CommandRunner& runner = run_and_wait);

}  // namespace platform
