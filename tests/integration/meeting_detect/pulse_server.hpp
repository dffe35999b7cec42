// A private PulseAudio server for tests and benchmarks, and capture
// processes on it. The server runs under a runtime directory of its own,
// needs no desktop session, works as root and is stopped by its pid.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "processes.hpp"

namespace testing_support {

class PulseServer {
public:
    // Starts the server with a null sink "spk" and a null source "mic", on
    // an environment of its own (no display, no session bus), waits until a
    // client gets ready on it and points PULSE_SERVER at it.
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool running() { return server_.running(); }
    void stop() { server_.stop(); }
    const std::string& address() const { return address_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::string address_;
    Process server_;
};

// A parecord process capturing from `device` on the server that
// PULSE_SERVER names, with this process's environment and `env` on top of
// it. The constructor returns once the server lists the process's capture
// stream, and throws when that does not happen within 30 s.
class Capture {
public:
    explicit Capture(const std::string& device, const Environment& env = {}, const std::string& program = "parecord");
    pid_t pid() const { return process_.pid(); }

private:
    Process process_;
};

}  // namespace testing_support
