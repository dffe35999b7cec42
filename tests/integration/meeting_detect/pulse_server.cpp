#include "pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

namespace testing_support {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

pid_t start_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::filesystem::path& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // A test that is killed takes its audio server and captures with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
        int out = ::open(output.empty() ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (in >= 0) ::dup2(in, 0);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(2));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

namespace {
bool accepts_connections(const std::filesystem::path& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

PulseServer::PulseServer() {
    char pattern[] = "/tmp/kestrova-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    auto socket_path = dir_ / "run" / "pulse" / "native";
    address_ = "unix:" + socket_path.string();
    pid_ = start_child({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-n",
                        "-L", "module-native-protocol-unix auth-anonymous=1",
                        "-L", "module-null-sink sink_name=spk",
                        "-L", "module-null-source source_name=mic"},
                       {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                        {"HOME", dir_.string()}},
                       dir_ / "pulseaudio.log");
    if (!wait_until([&] { return accepts_connections(socket_path); }, std::chrono::seconds(10))) {
        stop();
        throw std::runtime_error("the private PulseAudio server did not start; see " + (dir_ / "pulseaudio.log").string());
    }
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
}

void PulseServer::stop() {
    stop_child(pid_);
    pid_ = -1;
}

PulseServer::~PulseServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Capture::Capture(const std::string& device, const std::map<std::string, std::string>& env, const std::string& program)
    : pid_(start_child({program, "-r", "--raw", "--device=" + device}, env)) {}

}  // namespace testing_support
