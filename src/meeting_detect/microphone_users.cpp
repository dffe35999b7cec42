/*
 * Lists other processes that are capturing audio input and gives each a display name.
 * external_microphone_users reads the audio process list through SystemQueries. It skips this
 * process and any process it is responsible for, then keeps those whose input is running. Names
 * come from the bundle table, the responsible process or the short process name, in an order that
 * depends on the bundle id. A Lookup holds the responsible-process function, found once and reused
 * by every later query that passes it.
 */
#include "meeting_detect/microphone_users.hpp"

#include <algorithm>
#include <utility>

#include "framework/base/utf8.hpp"
#include "meeting_detect/settings.hpp"

namespace meeting_detect {

// Its once flag makes the function search happen at most once for every caller that passes this
// Lookup.
Lookup LOOKUP;

namespace {

// Several bundles share one name, and lookup is a linear scan for the first match. The WebKit
// helpers map to the generic "Browser", which display_name reaches only after failing to name
// their responsible process.
constexpr std::pair<std::string_view, std::string_view> bundle_names[] = {
    {"us.zoom.xos", "Zoom"},
    {"us.zoom.caphost", "Zoom"},
    {"com.slack.Slack", "Slack"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.hnc.Discord", "Discord"},
    {"com.apple.Safari", "Safari"},
    {"com.google.Chrome", "Google Chrome"},
    {"com.google.Chrome.helper", "Google Chrome"},
    {"com.brave.Browser", "Brave"},
    {"com.apple.FaceTime", "FaceTime"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"com.microsoft.teams2", "Microsoft Teams"},
    {"org.mozilla.firefox", "Firefox"},
    {"com.microsoft.edgemac", "Microsoft Edge"},
    {"com.webex.meetingmanager", "Webex"},
    {"com.cisco.webexmeetingsapp", "Webex"},
    {"company.thebrowser.Browser", "Arc"},
    {"com.apple.WebKit.GPU", "Browser"},
    {"com.apple.WebKit.WebContent", "Browser"},
};

// Whether a code point has the Unicode White_Space property.
bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `text` (valid UTF-8) without white space at its end.
std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto lead = static_cast<unsigned char>(text[start]);
        // Takes the payload bits of the lead byte by sequence length. For example, C2 A0: C2 & 1F
        // = 2, then (2 << 6) | (A0 & 3F) = 0x80 | 0x20 = 0xA0, which is white space and gets
        // removed.
        std::uint32_t code = lead < 0x80 ? lead : lead < 0xE0 ? lead & 0x1F : lead < 0xF0 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = start + 1; k < text.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
        if (!is_white_space(code)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// The name of the process responsible for `pid`, when that is another
// process and it can be named.
std::optional<std::string> responsible_name(platform::SystemQueries& system, Lookup& lookup, std::int32_t pid) {
    auto responsible = responsible_pid(system, lookup, pid);
    // Answers nothing when the lookup fails, gives a pid below 1, or names the process itself.
    if (!responsible || *responsible < 1 || *responsible == pid) return std::nullopt;
    return process_name_from_pid(system, *responsible);
}

std::optional<std::string> read_bundle_id(platform::SystemQueries& system, platform::AudioObjectId id) {
    auto size = system.process_bundle_id_size(id);
    // A zero size is treated as having no bundle id.
    if (size.status != platform::status::ok || size.value == 0) return std::nullopt;
    auto bundle = system.process_bundle_id(id);
    if (bundle.status != platform::status::ok) return std::nullopt;
    return std::move(bundle.value);
}

std::string display_name(platform::SystemQueries& system, Lookup& lookup, std::int32_t pid,
                         const std::optional<std::string>& bundle_id) {
    if (!bundle_id) {
        if (auto name = responsible_name(system, lookup, pid)) return *name;
        if (auto name = process_name_from_pid(system, pid)) return *name;
        // The pid is printed as unsigned.
        return "Process " + std::to_string(static_cast<std::uint32_t>(pid));
    }
    std::string_view bundle = *bundle_id;
    // WebKit helpers prefer the responsible application's name over the table's generic name.
    if (bundle.starts_with("com.apple.WebKit.")) {
        if (auto name = responsible_name(system, lookup, pid)) return *name;
    }
    if (auto name = known_bundle_name(bundle)) return *name;
    if (auto name = responsible_name(system, lookup, pid)) return *name;
    if (auto name = process_name_from_pid(system, pid)) return *name;
    // Last resort: the final dot-separated part, so "com.example.Recorder" gives "Recorder"; a
    // bundle id without a dot is used whole.
    auto dot = bundle.rfind('.');
    return std::string(dot == std::string_view::npos ? bundle : bundle.substr(dot + 1));
}

}  // namespace

std::optional<std::int32_t> responsible_pid(platform::SystemQueries& system, Lookup& lookup, std::int32_t pid) {
    // std::call_once runs the search once per Lookup, even across threads. A null function makes
    // every call answer nothing.
    std::call_once(lookup.once, [&] { lookup.function = system.find_responsible_function(); });
    if (!lookup.function) return std::nullopt;
    return lookup.function(pid);
}

std::string normalise_short_name(std::string_view name) {
    // Trimmed first, so a name with trailing white space still matches. Prefix tests cover the
    // variants of helper names.
    name = trim_end(name);
    if (name.starts_with("Google Chrome")) return "Google Chrome";
    if (name.starts_with("Microsoft Edge")) return "Microsoft Edge";
    if (name.starts_with("Brave Browser")) return "Brave";
    if (name == "plugin-container") return "Firefox";
    if (name == "Microsoft Teams") return "Microsoft Teams";
    if (name == "firefox") return "Firefox";
    if (name == "zoom.us" || name == "CptHost") return "Zoom";
    if (name == "MSTeams") return "Microsoft Teams";
    return std::string(name);
}

std::optional<std::string> process_name_from_pid(platform::SystemQueries& system, std::int32_t pid) {
    auto record = system.short_process_name(pid);
    if (!record) return std::nullopt;
    std::string_view name(*record);
    // Cut at the first NUL and at 16 bytes at most; with no NUL, find gives npos and the minimum
    // is 16.
    name = name.substr(0, std::min<std::size_t>(name.find('\0'), 16));
    // Invalid UTF-8 is rejected here because trim_end decodes the bytes, assuming they are valid.
    if (!framework::is_valid_utf8(name)) return std::nullopt;
    return normalise_short_name(name);
}

std::optional<std::string> known_bundle_name(std::string_view bundle_id) {
    for (const auto& [bundle, name] : bundle_names)
        if (bundle == bundle_id) return std::string(name);
    return std::nullopt;
}

framework::Result<std::vector<MicrophoneUser>> external_microphone_users(platform::SystemQueries& system,
                                                                          Lookup& lookup, std::uint32_t own_pid) {
    auto size = system.process_list_size();
    if (size.status != platform::status::ok)
        return framework::Error{"AudioObjectGetPropertyDataSize failed: " + std::to_string(size.status)};
    if (size.value == 0) return std::vector<MicrophoneUser>{};
    // The number of ids is the byte size divided by the id size; any remainder is dropped.
    std::vector<platform::AudioObjectId> ids(size.value / sizeof(platform::AudioObjectId), 0);
    if (auto status = system.read_process_list(ids); status != platform::status::ok)
        return framework::Error{"AudioObjectGetPropertyData failed: " + std::to_string(status)};

    std::vector<MicrophoneUser> users;
    for (auto id : ids) {
        auto pid = system.process_pid(id);
        if (pid.status != platform::status::ok || static_cast<std::uint32_t>(pid.value) == own_pid) continue;
        auto responsible = responsible_pid(system, lookup, pid.value);
        // Also skips processes whose responsible process is this one.
        if (responsible && *responsible >= 1 && static_cast<std::uint32_t>(*responsible) == own_pid) continue;
        auto running = system.process_is_running_input(id);
        // Only a running-input value of exactly 1 counts.
        if (running.status != platform::status::ok || running.value != 1) continue;
        auto bundle_id = read_bundle_id(system, id);
        users.push_back({display_name(system, lookup, pid.value, bundle_id), pid.value});
    }

    // std::unique drops only entries next to one with the same pid. A stable sort by name groups a
    // pid's entries when they got the same name.
    std::stable_sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    users.erase(std::unique(users.begin(), users.end(), [](const auto& kept, const auto& next) { return kept.pid == next.pid; }),
                users.end());
    return users;
}

}  // namespace meeting_detect
