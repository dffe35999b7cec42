#include "framework/updater/privileged.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "framework/base/files.hpp"
#include "framework/updater/archive.hpp"
#include "framework/updater/install.hpp"
#include "framework/updater/manifest.hpp"
#include "framework/updater/signature.hpp"
#include "framework/updater/tree.hpp"
#include "framework/updater/updater.hpp"

namespace framework::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view input_magic = "kestrova-update";
constexpr std::size_t max_header = 80;
constexpr std::uint64_t max_signature = 64 * 1024;

Error system_error(const std::string& what, int error) { return Error{what + ": " + std::strerror(error)}; }

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return system_error("cannot hand the update to the administrator's step", errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return success();
}

// Bytes already waiting behind the read position of `fd` when it is a file
// (the sealed input the user's side hands over); nothing for a pipe.
std::uint64_t bytes_waiting(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at >= 0 && st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0;
}

// Reads exactly `size` bytes into `out`. The buffer grows with what
// arrives, never ahead of it by more than what is already there: a claimed
// size costs nothing until its bytes come.
Result<void> read_exactly(int fd, std::uint64_t size, std::string& out) {
    constexpr std::uint64_t first_piece = 64 * 1024;
    out.clear();
    std::size_t done = 0;
    try {
        out.resize(static_cast<std::size_t>(std::min(size, std::max(first_piece, bytes_waiting(fd)))));
        while (done < size) {
            if (done == out.size())
                out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, std::uint64_t{out.size()} * 2)));
            ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return system_error("cannot read the update", errno);
            if (n == 0) return Error{"the update ended early"};
            done += static_cast<std::size_t>(n);
        }
    } catch (const std::bad_alloc&) {
        return Error{"not enough memory for the update (" + std::to_string(size) + " bytes)"};
    }
    return success();
}

// The signals a terminal sends to its foreground process group.
constexpr int terminal_signals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP};

void set_disposition(int signal, void (*handler)(int)) {
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// Raises the soft limit of `resource` to at least `wanted`, and the hard
// limit with it (root may); where the hard limit may not be raised, the
// soft one goes as far as it allows.
void raise_limit(int resource, rlim_t wanted) {
    rlimit now{};
    if (::getrlimit(resource, &now) != 0 || now.rlim_cur >= wanted) return;
    rlimit raised{wanted, std::max(now.rlim_max, wanted)};
    if (::setrlimit(resource, &raised) == 0) return;
    raised = {now.rlim_max, now.rlim_max};
    ::setrlimit(resource, &raised);
}

// The open files the install needs at once: a descriptor for each folder
// level it walks, the archive's, the standard ones, with room to spare.
constexpr rlim_t open_files_needed = 4096;

// The step runs with what pkexec passes on from the user's process: its
// terminal and process group, umask, resource limits, ignored and blocked
// signals. It sheds them first: a new session, out of reach of the
// terminal's ^C and ^Z; umask 022; limits that let a write fail with an
// error instead of killing the step; every signal at its default but
// SIGXFSZ. A process-group leader (as a shell starts a command) may not
// start a session: it forks, the child goes on in a session of its own and
// the leader, ignoring the terminal's signals, waits for it. Answers the
// exit status to end with when this process is only that leader.
std::optional<int> shed_the_callers_state() {
    for (int signal : terminal_signals) set_disposition(signal, SIG_IGN);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (std::find(std::begin(terminal_signals), std::end(terminal_signals), signal) != std::end(terminal_signals))
            continue;
        struct sigaction now{};
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) set_disposition(signal, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    set_disposition(SIGXFSZ, SIG_IGN);
    ::umask(022);
    raise_limit(RLIMIT_FSIZE, RLIM_INFINITY);
    raise_limit(RLIMIT_CPU, RLIM_INFINITY);
    raise_limit(RLIMIT_NOFILE, open_files_needed);

    if (::setsid() < 0) {
        std::fflush(nullptr);
        pid_t child = ::fork();
        // Without a child the step goes on here, still ignoring the terminal.
        if (child < 0) return std::nullopt;
        if (child > 0) {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0)
                if (errno != EINTR) return helper_failed_status;
            return WIFEXITED(status) ? WEXITSTATUS(status) : helper_failed_status;
        }
        if (::setsid() < 0) return std::nullopt;
    }
    for (int signal : terminal_signals) set_disposition(signal, SIG_DFL);
    return std::nullopt;
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The new folder and every entry below it owned by root, links themselves
// and never what they point to: what root unpacks is root's already, but
// its group is whatever the prompt left.
Result<void> own_by_root(int folder) {
    if (::fchown(folder, 0, 0) != 0) return system_error("cannot give the new folder to root", errno);
    return for_each_below(folder, [](int at, const std::string& name, const struct stat&) -> Result<void> {
        if (::fchownat(at, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0)
            return system_error("cannot give " + name + " to root", errno);
        return success();
    });
}

// The new folder as root installs it: owned by root, and every folder in it
// 0755 explicitly, whatever mode the umask that the step was started with
// gave it (folders that the archive only implies included). Links are
// neither followed nor entered.
Result<void> prepare_for_root(int folder) {
    if (auto owned = own_by_root(folder); !owned) return owned;
    if (::fchmod(folder, 0755) != 0) return system_error("cannot set the mode of the new folder", errno);
    return for_each_below(folder, [](int at, const std::string& name, const struct stat& st) -> Result<void> {
        if (S_ISDIR(st.st_mode) && ::fchmodat(at, name.c_str(), 0755, 0) != 0)
            return system_error("cannot set the mode of " + name, errno);
        return success();
    });
}

// The open folder `fd`, `path`, is root's and neither its group nor others
// may write it: only root can change what it holds. `what` names it in the
// error ("The folder /opt on the way to the install").
Result<void> only_root_may_change(int fd, const fs::path& path, const std::string& what) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return system_error("cannot look at " + path.string(), errno);
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Error{what + " may be changed by others than the administrator"};
    return success();
}

// Opens `folder` (an absolute path) from "/", one name at a time and never
// through a link, each folder on the way, "/" and `folder` included, owned
// by root and writable by no one else: no other account can have changed
// what the path leads to.
Result<Fd> open_through_root_folders(const fs::path& folder) {
    Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path reached = "/";
    auto check = [&]() -> Result<void> {
        return only_root_may_change(current.get(), reached,
                                    "The folder " + reached.string() + " on the way to the install");
    };
    if (!current) return system_error("cannot open /", errno);
    if (auto checked = check(); !checked) return checked.error();
    for (const auto& part : folder.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return Error{std::string(no_install_text)};
        reached /= name;
        Fd next = open_folder_at(current.get(), name);
        if (!next) {
            struct stat st{};
            if (errno == ELOOP ||
                (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
                return Error{"The folder " + reached.string() + " on the way to the install is a link"};
            return system_error("cannot open " + reached.string(), errno);
        }
        current = std::move(next);
        if (auto checked = check(); !checked) return checked.error();
    }
    return current;
}

// The install's program in the open folder `install` is the very file that
// this process runs.
bool runs_from(int install, const std::string& program) {
    struct stat running{}, found{};
    if (::stat("/proc/self/exe", &running) != 0) return false;
    if (::fstatat(install, program.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(found.st_mode)) return false;
    return found.st_dev == running.st_dev && found.st_ino == running.st_ino;
}

}  // namespace

std::string helper_input_header(std::size_t signature_size, std::size_t archive_size) {
    return std::string(input_magic) + " " + std::to_string(signature_size) + " " + std::to_string(archive_size) + "\n";
}

Result<int> sealed_helper_input(std::string_view signature, std::string_view archive) {
    int fd = ::memfd_create("kestrova-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return system_error("cannot hand the update to the administrator's step", errno);
    auto fail = [fd](Error e) -> Result<int> {
        ::close(fd);
        return e;
    };
    const std::string header = helper_input_header(signature.size(), archive.size());
    for (std::string_view part : {std::string_view(header), signature, archive})
        if (auto written = write_all(fd, part); !written) return fail(written.error());
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return fail(system_error("cannot seal the update for the administrator's step", errno));
    if (::lseek(fd, 0, SEEK_SET) != 0) return fail(system_error("cannot hand the update to the administrator's step", errno));
    return fd;
}

Result<HelperInput> read_helper_input(int fd, std::uint64_t max_archive) {
    std::string header;
    for (char c = 0; header.size() < max_header;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_error("cannot read the update", errno);
        if (n == 0 || c == '\n') break;
        header.push_back(c);
    }
    auto first = header.find(' '), second = header.find(' ', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos || header.substr(0, first) != input_magic)
        return Error{"the update handed to the administrator's step is not one"};
    auto signature_size = number(std::string_view(header).substr(first + 1, second - first - 1));
    auto archive_size = number(std::string_view(header).substr(second + 1));
    if (!signature_size || !archive_size) return Error{"the update handed to the administrator's step is not one"};
    if (*signature_size > max_signature) return Error{"the update's signature is too long"};
    if (*archive_size > max_archive)
        return Error{"the update is " + std::to_string(*archive_size) + " bytes, more than the " +
                     std::to_string(max_archive) + " bytes allowed"};
    HelperInput input;
    if (auto read = read_exactly(fd, *signature_size, input.signature); !read) return read.error();
    if (auto read = read_exactly(fd, *archive_size, input.archive); !read) return read.error();
    return input;
}

Result<void> install_as_administrator(const HelperInput& input, const HelperConfig& config) {
    if (::geteuid() != 0) return Error{"the update's administrator step must run as root"};

    // Nothing is touched for a release that is not this app's, or not newer.
    auto trusted_comment = verify_release(config.pubkey, input.signature, input.archive);
    if (!trusted_comment) return trusted_comment.error();
    auto field = signed_version_field(*trusted_comment);
    if (!field) return Error{"The update's signature names no version"};
    auto version = parse_announced_version(*field);
    if (!version) return Error{"The update's signed version " + std::string(*field) + " is not a version"};
    if (!is_newer(*version, config.running))
        return Error{"The update's signed version " + version->to_string() + " is not newer than the installed version " +
                     config.running.to_string()};

    // The install's parent folder, reached through root's folders and held
    // open: every later step is relative to it, so no path is looked up again.
    const fs::path install = install_root(config.executable.lexically_normal());
    const fs::path parent = install.parent_path();
    const std::string name = install.filename().string();
    const std::string program = config.executable.filename().string();
    if (!parent.is_absolute() || name.empty()) return Error{std::string(no_install_text)};
    auto dir = open_through_root_folders(parent);
    if (!dir) return dir.error();
    // The folder this step was started from, and not one put in its place.
    Fd folder = open_folder_at(dir->get(), name);
    if (!folder || !runs_from(folder.get(), program))
        return Error{"The install at " + install.string() + " is not the one this step was started from"};
    // The install itself root's, as the folders above it are: another
    // account's folder holding a hard link to the installed program (where
    // the kernel lets a user make one) is not an install.
    if (auto closed = only_root_may_change(folder.get(), install, "The install at " + install.string()); !closed)
        return closed.error();
    if (!is_release_folder_at(folder.get(), program)) return Error{std::string(no_install_text)};
    folder = Fd();

    return replace_folder_at(dir->get(), parent, name, program, input.archive, InstallSteps::system(), prepare_for_root)
        .result;
}

int run_install_helper(const HelperConfig& config) {
    if (auto leader_status = shed_the_callers_state()) return *leader_status;
    auto input = read_helper_input(STDIN_FILENO, archive_limit);
    Result<void> done = input ? install_as_administrator(*input, config) : Result<void>(input.error());
    if (done) return 0;
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    std::fflush(stderr);
    return helper_failed_status;
}

}  // namespace framework::updater
