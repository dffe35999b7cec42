// The questions that meeting detection asks of the operating system: the
// audio server's process objects (which processes capture audio input, under
// which application id), a process's short command name, and the
// responsible-process function found through the dynamic loader.
//
// Every audio query answers with a status, 0 for success. The layer is an
// interface so that the rules built on top of it can be driven by a
// substitute with fixed answers (fixed_system.hpp); the product uses the
// Linux backend (linux_system.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace platform {

using AudioObjectId = std::uint32_t;
using Status = std::int32_t;

// Status codes of this layer; anything but `ok` is a failure.
namespace status {
inline constexpr Status ok = 0;
inline constexpr Status unknown_object = 1;      // no such audio process object
inline constexpr Status server_unreachable = 2;  // no connection to the audio server
inline constexpr Status timed_out = 3;           // the audio server did not answer in time
inline constexpr Status server_error = 4;        // the audio server refused a query
}  // namespace status

template <class T>
struct Answer {
    Status status = status::ok;
    T value{};
};

// pid -> the pid of the process on whose behalf it runs.
using ResponsibleFunction = std::int32_t (*)(std::int32_t);

// The name under which the responsible-process function is exported.
inline constexpr const char* responsible_function_name = "responsibility_get_pid_responsible_for_pid";

class SystemQueries {
public:
    virtual ~SystemQueries() = default;

    // Size in bytes of the list of audio process objects, 4 bytes per object.
    virtual Answer<std::uint32_t> process_list_size() = 0;
    // Fills `ids` (zero-filled by the caller) from the start with the ids of
    // the audio process objects; entries beyond the list stay 0.
    virtual Status read_process_list(std::span<AudioObjectId> ids) = 0;
    // The process id of an audio process object.
    virtual Answer<std::int32_t> process_pid(AudioObjectId id) = 0;
    // 1 when the process's audio input is running, 0 otherwise.
    virtual Answer<std::uint32_t> process_is_running_input(AudioObjectId id) = 0;
    // Size in bytes of the bundle-identifier property: 0 when there is none.
    virtual Answer<std::uint32_t> process_bundle_id_size(AudioObjectId id) = 0;
    // The bundle identifier; an empty optional stands for a null reference.
    virtual Answer<std::optional<std::string>> process_bundle_id(AudioObjectId id) = 0;

    // The raw bytes of the process's short command name (at most 16), or
    // nothing when it cannot be read.
    virtual std::optional<std::string> short_process_name(std::int32_t pid) = 0;

    // The responsible-process function as the dynamic loader finds it by
    // name, or null.
    virtual ResponsibleFunction find_responsible_function() = 0;
};

}  // namespace platform
