// A file that only its owner may read, in a folder that only its owner may
// enter: where the engine keeps the secrets of the user's account.
#pragma once

#include <filesystem>
#include <string_view>

#include "framework/base/result.hpp"

namespace framework::files {

// Makes `folder` (created with its missing parents, each 0700) a folder of
// mode 0700 and `name` in it a regular file of mode 0600, empty when it is
// new, whatever the umask; an older folder or file left wider is tightened.
// Neither the folder itself nor the file is reached through a symbolic link:
// a link at either place (or anything but a folder and a regular file
// there) is an error, and nothing is changed through it. Answers the file's
// path.
Result<std::filesystem::path> private_file(const std::filesystem::path& folder, std::string_view name);

}  // namespace framework::files
