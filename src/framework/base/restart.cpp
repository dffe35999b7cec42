#include "framework/base/restart.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace framework {
namespace {

struct StartUp {
    std::optional<std::filesystem::path> executable;
    std::vector<std::string> arguments;
    sigset_t blocked;
};

StartUp read_start_up() {
    StartUp s;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &s.blocked);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) s.executable = exe;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        s.arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return s;
}

const StartUp& start_up() {
    static const StartUp s = read_start_up();
    return s;
}

// Read before main(), while the executable is surely the one started.
[[maybe_unused]] const StartUp& read_early = start_up();

}  // namespace

std::optional<std::filesystem::path> executable_at_start() { return start_up().executable; }
const std::vector<std::string>& arguments_at_start() { return start_up().arguments; }

std::string exec_again() {
    const auto& s = start_up();
    if (!s.executable) return "the executable's path is not known";
    std::vector<std::string> args = s.arguments;
    if (args.empty()) args.push_back(s.executable->string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The new run inherits the calling thread's signal mask, which may block
    // what this run's start did not: it gets the mask this run started with.
    // A signal held by the mask until now reaches this run's handler here,
    // before the exec.
    ::pthread_sigmask(SIG_SETMASK, &s.blocked, nullptr);
    execv(s.executable->c_str(), argv.data());
    return std::strerror(errno);
}

}  // namespace framework
