// The Linux backend of SystemQueries: audio process objects from the
// PulseAudio server (PipeWire's PulseAudio service answers too), short
// names from /proc, and the responsible-process function that this layer
// exports from the executable.
//
// One audio process object stands for one process (its id is the pid) that
// has at least one capture stream on the server. Its input runs when one of
// those streams is not corked and captures from a source that is not the
// monitor of an output. Its bundle identifier is the application id that
// the stream carries ("application.id") or, for a Flatpak sandboxed
// process, the Flatpak application id; otherwise it has none.
//
// One connection to the server is kept open across polls and made again
// when it has dropped; the server is never spawned. A poll costs two
// operations on the server (capture streams and sources, issued together),
// however many streams there are: process_list_size() takes a fresh
// snapshot and the other audio queries answer from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/system_queries.hpp"

namespace platform {

// The process's short command name from /proc/<pid>/comm (at most 15 bytes
// on Linux), without the line feed that ends it.
std::optional<std::string> read_short_name(std::int32_t pid);

// The parent's pid from /proc/<pid>/stat.
std::optional<std::int32_t> parent_pid(std::int32_t pid);

// True when the process's executable is one of WebKitGTK's helper
// processes (WebKitWebProcess, WebKitNetworkProcess, ...).
bool is_webkit_helper(std::int32_t pid);

// The Flatpak application id of a sandboxed process, from the
// "[Application]" group of /.flatpak-info inside its sandbox.
std::optional<std::string> flatpak_app_id(std::int32_t pid);

class LinuxSystem : public SystemQueries {
public:
    // `timeout` bounds the connection and each wait for the server.
    explicit LinuxSystem(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    ~LinuxSystem() override;
    LinuxSystem(const LinuxSystem&) = delete;
    LinuxSystem& operator=(const LinuxSystem&) = delete;

    Answer<std::uint32_t> process_list_size() override;
    Status read_process_list(std::span<AudioObjectId> ids) override;
    Answer<std::int32_t> process_pid(AudioObjectId id) override;
    Answer<std::uint32_t> process_is_running_input(AudioObjectId id) override;
    Answer<std::uint32_t> process_bundle_id_size(AudioObjectId id) override;
    Answer<std::optional<std::string>> process_bundle_id(AudioObjectId id) override;
    std::optional<std::string> short_process_name(std::int32_t pid) override;
    ResponsibleFunction find_responsible_function() override;

    // Operations issued to the server and waited for, and connections made,
    // since construction.
    std::uint64_t round_trips() const;
    std::uint64_t connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform

// The responsible process of `pid`: this process for its own WebKit helper
// processes (its children whose executable is a WebKit helper), `pid`
// itself for every other process. Exported from the executable so that the
// dynamic loader finds it by name.
extern "C" pid_t responsibility_get_pid_responsible_for_pid(pid_t pid);
