// The other applications that capture microphone input right now, each
// under a display name, in byte order of the names.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/result.hpp"
#include "platform/system_queries.hpp"

namespace meeting_detect {

struct MicrophoneUser {
    std::string name;
    std::int32_t pid = 0;  // the audio process object's own pid

    friend bool operator==(const MicrophoneUser&, const MicrophoneUser&) = default;
};

// The responsible-process function, looked up once and kept for good
// (found or not).
struct Lookup {
    std::once_flag once;
    platform::ResponsibleFunction function = nullptr;
};

// The process's lookup, used by the product.
extern Lookup LOOKUP;

// The pid of the process responsible for `pid`, as the responsible-process
// function answers (any value); nothing when there is no such function.
std::optional<std::int32_t> responsible_pid(platform::SystemQueries& system, Lookup& lookup, std::int32_t pid);

// A short process name as a display name: trailing white space removed,
// then the known helper names mapped to their application.
std::string normalise_short_name(std::string_view name);

// The display name of a process from its short command name; nothing when
// the name cannot be read or is not UTF-8.
std::optional<std::string> process_name_from_pid(platform::SystemQueries& system, std::int32_t pid);

// The display name of an application with this bundle identifier, when the
// identifier is one of the known ones.
std::optional<std::string> known_bundle_name(std::string_view bundle_id);

// The external microphone users: processes whose audio input runs, other
// than `own_pid` and the processes it is responsible for, sorted by name
// (stable, byte order) with neighbouring entries of the same pid merged.
// The error is the text of the failed list query.
framework::Result<std::vector<MicrophoneUser>> external_microphone_users(platform::SystemQueries& system,
                                                                          Lookup& lookup, std::uint32_t own_pid);

}  // namespace meeting_detect
