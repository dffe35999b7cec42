// The update manifest: what the update endpoint announces, read by the
// updater's rules, and the decision whether it is an update for this build.
// Pure: no I/O.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base/result.hpp"
#include "framework/base/semver.hpp"
#include "framework/base/url.hpp"

namespace framework::updater {

// One platform's download: where the archive is and its release signature.
struct PlatformEntry {
    Url url;
    std::string signature;
};

struct Manifest {
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // as written; it parsed
    // Present when the manifest has "platforms"; then `url` and `signature`
    // are ignored.
    std::optional<std::map<std::string, PlatformEntry, std::less<>>> platforms;
    std::optional<Url> url;
    std::optional<std::string> signature;
};

// What an available update offers.
struct Offer {
    std::string version;  // the parsed version written out again
    std::optional<std::string> notes;
    std::optional<std::string> date;  // the manifest's pub_date as written
    Url download_url;
    std::string signature;
};

// A point in time read from an RFC 3339 date-time.
struct DateTime {
    std::int64_t unix_seconds = 0;  // UTC; a leap second counts as the second before it
    std::uint32_t nanoseconds = 0;
    int offset_minutes = 0;
};

// Parses an RFC 3339 date-time ("1985-04-12T23:20:50.52Z",
// "1996-12-19T16:39:57-08:00"); "t" and "z" may be lower case; second 60 is
// accepted where a leap second can be, at 23:59 UTC.
Result<DateTime> parse_rfc3339(std::string_view text);

// Reads the manifest from a JSON document, with the texts the user sees for
// an invalid one.
Result<Manifest> read_manifest(std::string_view json_text);

// Drops leading "v"s and parses the rest as a semantic version.
Result<Version> parse_announced_version(std::string_view text);

// True when `offered` is newer than `running`: semantic-version precedence,
// then build metadata as the last tie-break (a version with build metadata
// ranks above the same one without; two with it compare as text).
bool is_newer(const Version& offered, const Version& running);

// The platform keys this build looks up, in order: "<os>-<arch>-<kind>",
// then "<os>-<arch>".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view bundle_kind);
// The keys of the build that is running.
std::vector<std::string> this_platform_keys();

// This platform's download from the manifest, or the fallback-platforms text.
Result<PlatformEntry> platform_entry(const Manifest& manifest, const std::vector<std::string>& keys);

// What one answer of the update endpoint means: no update (nothing), an
// offer, or the error the check fails with.
Result<std::optional<Offer>> read_check_response(long status, std::string_view body, const Version& running,
                                                 const std::vector<std::string>& keys);

// The text of a check whose endpoint gave no release.
inline constexpr std::string_view no_release_text = "Could not fetch a valid release JSON from the remote";

}  // namespace framework::updater
