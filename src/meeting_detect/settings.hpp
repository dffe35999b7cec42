// Meeting-detection settings and their file, "meeting-detect.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/base/result.hpp"

namespace meeting_detect {

inline constexpr const char* settings_file_name = "meeting-detect.json";

struct Settings {
    bool enabled = true;
    // When the last prompt ended, whole seconds since the Unix epoch.
    std::optional<std::uint64_t> last_prompt_unix;
    // The application of the last prompt.
    std::optional<std::string> last_prompt_app;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Strict JSON, object or array form; nothing when the text is not accepted
// as a whole.
std::optional<Settings> parse_settings(std::string_view text);

// The settings in the file at `path`, or the defaults when the file cannot
// be read or is not accepted.
Settings load_settings(const std::filesystem::path& path);

// The file's five-line text.
std::string settings_text(const Settings& settings);

// Writes the settings file, creating missing directories. The content is
// replaced through a temporary file in the same directory, so a save that
// fails part-way leaves the earlier content in place. A settings file that
// is a symbolic link stays one: the file it leads to gets the content
// (framework::files::replace_file).
framework::Result<void> save_settings(const std::filesystem::path& path, const Settings& settings);

}  // namespace meeting_detect
