#include "pulse_server.hpp"

#include <fcntl.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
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
                  const std::filesystem::path& output, Environment environment) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // A test that is killed takes its audio server and captures with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (environment == Environment::only_given) ::clearenv();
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
// Whether a client reaches the ready state on the server at `address`: the
// server has then loaded its modules and runs its main loop.
bool serves_clients(const std::string& address) {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "test server check");
    bool ready = false;
    if (pa_context_connect(context, address.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            auto state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state)) {
                ready = state == PA_CONTEXT_READY;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline || pa_mainloop_iterate(loop, 0, nullptr) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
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
    // Only what the server needs: an inherited DISPLAY (through which
    // libdbus starts one session bus per X display) or session bus address
    // would put every test server on one bus, where only the first may own
    // org.PulseAudio1 and each later one exits right after it opened its
    // socket.
    pid_ = start_child({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-n",
                        "-L", "module-native-protocol-unix auth-anonymous=1",
                        "-L", "module-null-sink sink_name=spk",
                        "-L", "module-null-source source_name=mic"},
                       {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                        {"HOME", dir_.string()},
                        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}},
                       dir_ / "pulseaudio.log", Environment::only_given);
    if (!wait_until([&] { return serves_clients(address_); }, std::chrono::seconds(20))) {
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
