// Starting the application again: the executable at the path it was started
// from, with the arguments it was started with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace framework {

// The executable's path and the arguments, as read when the process started
// (after an update has replaced the install, /proc/self/exe names the
// removed old file, while this path names the new one).
std::optional<std::filesystem::path> executable_at_start();
const std::vector<std::string>& arguments_at_start();

// Replaces this process with a new run of the executable at its start-up
// path and arguments, and the signal mask it started with (from whichever
// thread). Returns only when that fails, with the system's text.
std::string exec_again();

}  // namespace framework
