#include "pulse_server.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <stdlib.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace {

// A client of the server at `address` (the default server when empty) on a
// main loop of its own, driven on the calling thread.
class Client {
public:
    explicit Client(const std::string& address) {
        loop_ = pa_mainloop_new();
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "test server check");
        connected_ = pa_context_connect(context_, address.empty() ? nullptr : address.c_str(),
                                        PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    ~Client() {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_mainloop_free(loop_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Whether the client gets ready within 5 s: the server has then loaded
    // its modules and runs its main loop.
    bool ready() {
        auto settled = [&] {
            auto state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        };
        return connected_ && run_until(settled) && pa_context_get_state(context_) == PA_CONTEXT_READY;
    }

    // Whether the server lists a capture stream of the process `pid`.
    bool lists_capture_of(pid_t pid) {
        if (!ready()) return false;
        struct Search {
            std::string pid;
            bool found = false;
            bool done = false;
        } search{std::to_string(pid)};
        auto on_output = [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
            auto* search = static_cast<Search*>(data);
            if (eol != 0) {
                search->done = true;
                return;
            }
            const char* id = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
            if (id && search->pid == id) search->found = true;
        };
        pa_operation* operation = pa_context_get_source_output_info_list(context_, on_output, &search);
        if (!operation) return false;
        bool answered = run_until([&] {
            return search.done || pa_context_get_state(context_) != PA_CONTEXT_READY;
        });
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        return answered && search.found;
    }

private:
    bool run_until(const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline || pa_mainloop_iterate(loop_, 0, nullptr) < 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    bool connected_ = false;
};

bool serves_clients(const std::string& address) { return Client(address).ready(); }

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
    auto server = options.env.find("PULSE_SERVER");
    const std::string address = server == options.env.end() ? std::string() : server->second;
    // The server takes only a few connections at a time: a client that
    // comes while others wait to be taken in is refused and parecord ends
    // at once. Such a capture is started again until its stream is listed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int attempts = 0;
    for (;;) {
        ++attempts;
        process_ = Process(options);
        // Each look is a client of its own: the server may refuse the
        // look's connection as well, and the next one is taken.
        bool listed = wait_until([&] { return !process_.running() || Client(address).lists_capture_of(process_.pid()); },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                                 std::chrono::milliseconds(10));
        if (listed && process_.running()) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            auto status = process_.exit_status();
            throw std::runtime_error(program + " on " + device + " had no capture stream listed after " +
                                     std::to_string(attempts) + " start(s)" +
                                     (status ? "; it ended with status " + std::to_string(*status) : ""));
        }
    }
}

}  // namespace testing_support
