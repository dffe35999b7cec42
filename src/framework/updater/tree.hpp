// Folders reached by descriptor, one name at a time, never through a link
// and never across a mount: what the installer uses to create, sync, hand
// over and remove the folders beside an install without a path that another
// process could redirect.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "framework/base/fd.hpp"
#include "framework/base/result.hpp"

namespace framework::updater {

// "<what>: <system's text>".
Error system_error_text(const std::string& what, int error);

// Opens the folder `name` in `dir` for reading: a real folder, never a link
// (the system refuses a link with ELOOP or ENOTDIR, left in errno).
Fd open_folder_at(int dir, const std::string& name);

// The names in the folder `dir`, without "." and "..".
Result<std::vector<std::string>> names_in(int dir);

// Calls `visit` for every entry below the folder `dir`, depth first, with the
// descriptor of its folder, its name and what lstat says of it. Only real
// folders are entered; a link is visited as a link and never followed. The
// walk stays on the mount of `dir`: where another file system, or a bind
// mount of any, is mounted below it (on a folder or a file), or a folder
// has a device other than `dir`'s (a btrfs subvolume), that entry is
// neither visited nor entered and the walk ends with an error naming it.
// Files are never told apart by their device: an overlay shows each file
// with its layer's.
using Visit = std::function<Result<void>(int folder, const std::string& name, const struct stat& st)>;
Result<void> for_each_below(int dir, const Visit& visit);

// Removes `name` in `dir` and, when it is a real folder, everything below
// it, without entering a link. A missing `name` is no error. Nothing is
// removed across a mount: a mount point at or below `name` is left as it is
// with everything mounted there (and the folders on the way to it), the
// rest is removed, and the error names the first one.
Result<void> remove_tree_at(int dir, const std::string& name);

// Where a walk could not go on, and the system's error from the call that
// failed. `inside` when the walk got into the folder it walked and what
// refused lies below it: then `path` is that entry's path from the walked
// folder. Otherwise the walked folder itself, or the place that holds it,
// refused, and `path` is "".
struct Stuck {
    bool inside = false;
    std::string path;
    std::error_code error;
};

// The first mount point found at or below the folder `name` in `dir`: its
// path from `name` ("" for `name` itself), or none. A failure to look says
// in `stuck` where and why.
Result<std::optional<std::string>> mount_point_in(int dir, const std::string& name, Stuck& stuck);

// Writes every file and folder below the folder `dir`, and the folder
// itself, to the disk.
Result<void> sync_tree(int dir);

}  // namespace framework::updater
