#include "namespaces.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace e2e {

namespace {

PrivateNamespaces outcome;
// The caller's uid, as the machine knows it.
uid_t caller_uid = 0;

std::string error_text(int error) { return std::strerror(error); }

const PrivateNamespaces& settle(PrivateNamespaces::State state, std::string reason = {}) {
    outcome.state = state;
    outcome.reason = std::move(reason);
    return outcome;
}

// Threads of this process, from /proc/self/task.
int thread_count() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    int count = 0;
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

// Writes `text` to a file of /proc in one write; answers 0 or the error.
int write_proc(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t written = write(fd, text.data(), text.size());
    int error = written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
    close(fd);
    return error;
}

std::optional<long> read_sysctl(const char* path) {
    std::string text = read_file(path);
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) return std::nullopt;
    return value;
}

// The machine's settings that keep an account from creating user
// namespaces, as far as they show in /proc/sys.
std::string user_namespace_settings(int error) {
    std::vector<std::string> found;
    if (read_sysctl("/proc/sys/kernel/unprivileged_userns_clone") == 0L)
        found.push_back("kernel.unprivileged_userns_clone is 0");
    if (auto most = read_sysctl("/proc/sys/user/max_user_namespaces")) {
        if (*most == 0) found.push_back("user.max_user_namespaces is 0");
        else if (error == ENOSPC) found.push_back("all " + std::to_string(*most) + " that user.max_user_namespaces allows are in use");
    }
    if (read_sysctl("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == 1L)
        found.push_back("kernel.apparmor_restrict_unprivileged_userns is 1");
    std::string text;
    for (const auto& f : found) text += (text.empty() ? " (" : "; ") + f;
    return text.empty() ? text : text + ")";
}

std::string refusal(const std::string& what, int error) {
    return "the kernel refuses this account (uid " + std::to_string(caller_uid) +
           ") the user namespace in which the end-to-end tests get their private mount and network "
           "namespaces without root: " + what + ": " + error_text(error) + user_namespace_settings(error);
}

// Loopback up, and a link that holds 192.0.2.1/24 (documentation addresses)
// with the default route through it: GLib then sees a network, and the web
// view asks for host names, while nothing can leave the namespace. A dummy
// link where the kernel has them, else one end of a veth pair. Answers what
// went wrong, if anything.
std::optional<std::string> bring_up_private_network() {
    const Environment env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    std::string failure;
    auto ip = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "ip");
        std::string command;
        for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
        auto result = run_command(args, env, 30s);
        if (result.status == 0) return true;
        failure = command + " failed (status " + std::to_string(result.status) + "): " + result.err;
        return false;
    };
    if (!ip({"link", "set", "lo", "up"})) return failure;
    if (!ip({"link", "add", "kestrova0", "type", "dummy"})) {
        if (!ip({"link", "add", "kestrova0", "type", "veth", "peer", "name", "kestrova1"})) return failure;
        if (!ip({"link", "set", "kestrova1", "up"})) return failure;
    }
    if (ip({"address", "add", "192.0.2.1/24", "dev", "kestrova0"}) && ip({"link", "set", "kestrova0", "up"}) &&
        ip({"route", "add", "default", "via", "192.0.2.254", "dev", "kestrova0"}))
        return std::nullopt;
    return failure;
}

// An empty /tmp/.X11-unix of the namespace's own, so that the test's X
// servers keep their sockets there: a server that takes a display number
// that a server outside also uses (their abstract sockets live in different
// network namespaces) must not replace that server's socket file.
std::optional<std::string> private_x11_socket_folder() {
    const char* folder = "/tmp/.X11-unix";
    if (mkdir(folder, 01777) != 0 && errno != EEXIST) return "cannot make " + std::string(folder) + ": " + error_text(errno);
    if (mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777") != 0)
        return "cannot mount a tmpfs on " + std::string(folder) + ": " + error_text(errno);
    return std::nullopt;
}

// Once in new mount and network namespaces: no mount propagates back, the
// X socket folder is the namespace's own, and the network is up.
const PrivateNamespaces& finish_entering() {
    using State = PrivateNamespaces::State;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const int error = errno;
        // In a user namespace, a kernel that confines such namespaces
        // (AppArmor's restriction, say) lets them be made but gives no
        // privilege in them.
        if (outcome.user_namespace && error == EPERM)
            return settle(State::refused, refusal("making / a private mount in it", error));
        return settle(State::failed, "cannot make / a private mount: " + error_text(error));
    }
    if (auto failure = private_x11_socket_folder()) return settle(State::failed, *failure);
    if (auto failure = bring_up_private_network())
        return settle(State::failed, "cannot bring up the private network: " + *failure);
    return settle(State::entered);
}

}  // namespace

const PrivateNamespaces& enter_private_namespaces() {
    using State = PrivateNamespaces::State;
    if (outcome.state != State::not_entered) return outcome;
    // Both kinds of unshare below need a single thread (a mount namespace
    // also needs the file system information unshared).
    if (const int threads = thread_count(); threads > 1)
        return settle(State::failed, "the test program runs " + std::to_string(threads) +
                                         " threads before it enters its namespaces; it must enter them first thing");

    std::string as_root;
    const char* forced = std::getenv("KESTROVA_E2E_USER_NAMESPACE");
    if (geteuid() == 0 && !(forced && std::string_view(forced) == "1")) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) return finish_entering();
        // Root without the capabilities for it (a container's root, say):
        // a user namespace of its own may still be allowed.
        as_root = "; as root, unshare(CLONE_NEWNS | CLONE_NEWNET): " + error_text(errno);
    }

    // uid and gid 0 inside map to the caller's effective ids, the only ones
    // an unprivileged process may map; its supplementary groups stay as
    // they are, unmapped, and setgroups() is off inside.
    const uid_t uid = caller_uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
        const int error = errno;
        return settle(State::refused, refusal("unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET)", error) + as_root);
    }
    outcome.user_namespace = true;
    if (int error = write_proc("/proc/self/setgroups", "deny"); error != 0 && error != ENOENT)
        return settle(State::refused, refusal("writing /proc/self/setgroups", error));
    if (int error = write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n"))
        return settle(State::refused, refusal("writing /proc/self/uid_map", error));
    if (int error = write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return settle(State::refused, refusal("writing /proc/self/gid_map", error));
    return finish_entering();
}

const PrivateNamespaces& private_namespaces() { return outcome; }

bool in_private_namespaces() { return outcome.state == PrivateNamespaces::State::entered; }

}  // namespace e2e
