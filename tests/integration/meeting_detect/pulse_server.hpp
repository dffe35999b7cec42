// A private PulseAudio server for tests and benchmarks, and capture
// processes on it. The server runs under a runtime directory of its own,
// needs no desktop session, works as root and is stopped by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Polls `done` every millisecond until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

enum class Environment { added, only_given };

// Starts `argv` as a child with `env` added to this process's environment
// (or, with Environment::only_given, `env` alone) and its standard output
// and error sent to `output` (or /dev/null).
pid_t start_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                  const std::filesystem::path& output = {}, Environment environment = Environment::added);

// Ends a child: SIGTERM, then SIGKILL if it is still there after two seconds.
void stop_child(pid_t pid);

class PulseServer {
public:
    // Starts the server with a null sink "spk" and a null source "mic", on
    // an environment of its own (no display, no session bus), waits until a
    // client gets ready on it and points PULSE_SERVER at it.
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool running() const { return pid_ > 0; }
    void stop();
    const std::string& address() const { return address_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// A parecord process capturing from `device` on the current server.
class Capture {
public:
    explicit Capture(const std::string& device, const std::map<std::string, std::string>& env = {},
                     const std::string& program = "parecord");
    ~Capture() { stop_child(pid_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

}  // namespace testing_support
