#include "pulse_server.hpp"

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <stdlib.h>

#include <stdexcept>
#include <thread>

namespace testing_support {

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
    ProcessOptions options;
    options.argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-n",
                    "-L", "module-native-protocol-unix auth-anonymous=1",
                    "-L", "module-null-sink sink_name=spk",
                    "-L", "module-null-source source_name=mic"};
    options.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                   {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"HOME", dir_.string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    options.stdout_path = options.stderr_path = dir_ / "pulseaudio.log";
    server_ = Process(std::move(options));
    if (!wait_until([&] { return !server_.running() || serves_clients(address_); }, std::chrono::seconds(20)) ||
        !server_.running()) {
        stop();
        throw std::runtime_error("the private PulseAudio server did not start; see " + (dir_ / "pulseaudio.log").string());
    }
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
}

PulseServer::~PulseServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Capture::Capture(const std::string& device, const Environment& env, const std::string& program) {
    ProcessOptions options;
    options.argv = {program, "-r", "--raw", "--device=" + device};
    options.env = inherited_environment();
    for (const auto& [name, value] : env) options.env[name] = value;
    process_ = Process(std::move(options));
}

}  // namespace testing_support
