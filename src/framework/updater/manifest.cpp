// Reading the update manifest and deciding whether it offers an update.
#include "framework/updater/manifest.hpp"

#include <nlohmann/json.hpp>

#ifndef KESTROVA_UPDATER_OS
// When the build defines none of these three, this_platform_keys looks up "linux-x86_64-folder"
// and then "linux-x86_64".
#define KESTROVA_UPDATER_OS "linux"
#endif
#ifndef KESTROVA_UPDATER_ARCH
#define KESTROVA_UPDATER_ARCH "x86_64"
#endif
#ifndef KESTROVA_UPDATER_BUNDLE_KIND
#define KESTROVA_UPDATER_BUNDLE_KIND "folder"
#endif

namespace framework::updater {
namespace {

using nlohmann::json;

// ---- RFC 3339 ----------------------------------------------------------------

class DateReader {
public:
    // A cursor over `text`: each read either consumes what it matched or leaves the position where
    // it was, so a failed read can be followed by trying another character.
    explicit DateReader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    // At the end this answers '\0', which matches nothing the parser looks for, so reads past the
    // end fail instead of indexing out of range.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Exactly `n` decimal digits.
    std::optional<int> digits(int n) {
        // The position never passes the text's size, so this subtraction cannot wrap; a short
        // remainder fails without moving.
        if (text_.size() - pos_ < static_cast<std::size_t>(n)) return std::nullopt;
        int value = 0;
        for (int i = 0; i < n; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += n;
        return value;
    }
    std::size_t pos() const { return pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1 to 12; parse_rfc3339 checks the month before calling this.
    return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
    // The year is counted from March, so February's leap day falls at its end: 1970-01-01 gives y
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    // Dividing negative years toward negative infinity keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// ---- manifest fields ------------------------------------------------------------

Error invalid_type(std::string_view key, const json& value, std::string_view expected) {
    // For example "invalid type: number for `url`, expected a string", with the JSON type's own
    // name.
    return Error{"invalid type: " + std::string(value.type_name()) + " for `" + std::string(key) + "`, expected " +
                 std::string(expected)};
}

// A missing key and a null value both give an empty optional; any other non-string is an error.
Result<std::optional<std::string>> optional_string(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return invalid_type(key, *it, "a string");
    return std::optional<std::string>{it->get<std::string>()};
}

Result<Url> url_value(std::string_view key, const std::string& text) {
    auto url = Url::parse(text);
    if (!url) return Error{"invalid value for `" + std::string(key) + "`: " + url.error().message};
    return std::move(url).value();
}

// Both fields are checked for presence and type before the URL is parsed, so a missing signature
// is reported ahead of a malformed URL.
Result<PlatformEntry> read_entry(std::string_view platform, const json& entry) {
    if (!entry.is_object()) return invalid_type(platform, entry, "an object with `url` and `signature`");
    auto url = optional_string(entry, "url");
    if (!url) return url.error();
    if (!*url) return Error{"missing field `url`"};
    auto signature = optional_string(entry, "signature");
    if (!signature) return signature.error();
    if (!*signature) return Error{"missing field `signature`"};
    auto parsed = url_value("url", **url);
    if (!parsed) return parsed.error();
    return PlatformEntry{std::move(parsed).value(), std::move(**signature)};
}

// {"a", "b"} becomes ["a", "b"], each key quoted, for the fallback-platforms error.
std::string bracketed(const std::vector<std::string>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", \"" : "\"") + keys[i] + "\"";
    return out + "]";
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
    auto fail = [&](std::string_view why) { return Error{std::string(why)}; };
    DateReader r(text);
    auto year = r.digits(4);
    // Year, month and day are all read before their ranges are checked, so a badly formed date
    // reports its form, not its range.
    if (!year || !r.take('-')) return fail("expected a date of the form YYYY-MM-DD");
    auto month = r.digits(2);
    if (!month || !r.take('-')) return fail("expected a date of the form YYYY-MM-DD");
    auto day = r.digits(2);
    if (!day) return fail("expected a date of the form YYYY-MM-DD");
    if (*month < 1 || *month > 12) return fail("month out of range");
    // The day limit follows the year: 2024-02-29 passes, 2023-02-29 fails.
    if (*day < 1 || *day > days_in_month(*year, *month)) return fail("day out of range");
    if (!r.take('T') && !r.take('t')) return fail("expected 'T' between date and time");
    auto hour = r.digits(2);
    if (!hour || !r.take(':')) return fail("expected a time of the form hh:mm:ss");
    auto minute = r.digits(2);
    if (!minute || !r.take(':')) return fail("expected a time of the form hh:mm:ss");
    auto second = r.digits(2);
    if (!second) return fail("expected a time of the form hh:mm:ss");
    if (*hour > 23) return fail("hour out of range");
    if (*minute > 59) return fail("minute out of range");
    // Second 60 passes here; whether it sits at 23:59 UTC is checked once the offset is known.
    if (*second > 60) return fail("second out of range");
    std::uint32_t nanos = 0;
    if (r.take('.')) {
        int count = 0;
        // ".52" reads count 2 and nanos 52, then the loop below multiplies by ten seven times,
        // giving 520000000.
        while (r.peek() >= '0' && r.peek() <= '9') {
            // Digits beyond nanoseconds are read and dropped.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
            ++count;
            r.take(r.peek());
        }
        if (count == 0) return fail("expected digits after the decimal point");
        for (int i = count; i < 9; ++i) nanos *= 10;
    }
    int offset = 0;
    if (r.take('Z') || r.take('z')) {
        offset = 0;
    } else if (r.peek() == '+' || r.peek() == '-') {
        int sign = r.peek() == '-' ? -1 : 1;
        r.take(r.peek());
        auto oh = r.digits(2);
        if (!oh || !r.take(':')) return fail("expected an offset of the form +hh:mm");
        auto om = r.digits(2);
        if (!om) return fail("expected an offset of the form +hh:mm");
        if (*oh > 23 || *om > 59) return fail("offset out of range");
        // "-08:00" gives −480 minutes; the offset may be up to 23:59 either way.
        offset = sign * (*oh * 60 + *om);
    } else {
        return fail("expected 'Z' or an offset");
    }
    if (!r.at_end()) return fail("unexpected characters after the date-time");

    // Minutes since the epoch in the written local time; subtracting the offset moves them to UTC,
    // so 16:39 at −08:00 becomes 00:39 UTC the next day.
    std::int64_t local_minutes = days_from_civil(*year, *month, *day) * 1440 + *hour * 60 + *minute;
    std::int64_t utc_minutes = local_minutes - offset;
    if (*second == 60) {
        // A leap second is only ever inserted as the last second of a UTC day.
        std::int64_t minute_of_day = ((utc_minutes % 1440) + 1440) % 1440;
        if (minute_of_day != 23 * 60 + 59) return fail("second 60 outside a leap second");
    }
    DateTime out;
    // A leap second is stored as second 59 of that minute, so unix_seconds stays continuous.
    out.unix_seconds = utc_minutes * 60 + (*second == 60 ? 59 : *second);
    out.nanoseconds = nanos;
    out.offset_minutes = offset;
    return out;
}

// Every leading "v" goes, so "vv1.2.3" reads as 1.2.3.
Result<Version> parse_announced_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return Version::parse(text);
}

// Build metadata decides only on equal precedence: 1.0.0+b beats 1.0.0, 1.0.0 does not beat
// 1.0.0+b, two without it are equal, and 1.0.0+a against 1.0.0+b compares the texts, giving false.
bool is_newer(const Version& offered, const Version& running) {
    if (auto c = offered <=> running; c != 0) return c > 0;
    if (offered.build.empty() || running.build.empty()) return !offered.build.empty() && running.build.empty();
    return offered.build > running.build;
}

Result<Manifest> read_manifest(std::string_view json_text) {
    // Parsing without exceptions: invalid JSON yields a discarded value instead of throwing.
    json doc = json::parse(json_text, nullptr, false);
    if (doc.is_discarded()) return Error{"error decoding response body: the body is not valid JSON"};
    if (!doc.is_object()) return invalid_type("the manifest", doc, "a JSON object");

    Manifest m;
    // "name" stands in for "version"; a manifest with both is rejected as a duplicate `version`,
    // one with neither as missing it.
    bool has_version = doc.contains("version"), has_name = doc.contains("name");
    if (has_version && has_name) return Error{"duplicate field `version`"};
    if (!has_version && !has_name) return Error{"missing field `version`"};
    const char* version_key = has_version ? "version" : "name";
    const json& version = doc[version_key];
    if (!version.is_string()) return invalid_type(version_key, version, "a string");
    auto parsed = parse_announced_version(version.get<std::string>());
    if (!parsed) return Error{"invalid value for `version`: " + parsed.error().message};
    m.version = std::move(parsed).value();

    auto notes = optional_string(doc, "notes");
    if (!notes) return notes.error();
    m.notes = std::move(*notes);

    auto pub_date = optional_string(doc, "pub_date");
    if (!pub_date) return pub_date.error();
    // The date is only validated; the manifest keeps the text exactly as written.
    if (*pub_date) {
        if (auto date = parse_rfc3339(**pub_date); !date)
            return Error{"invalid value for `pub_date`: " + date.error().message};
        m.pub_date = std::move(*pub_date);
    }

    // A non-null "platforms" makes the top-level "url" and "signature" unread, so they are never
    // validated in that case.
    if (auto it = doc.find("platforms"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) return invalid_type("platforms", *it, "an object");
        m.platforms.emplace();
        for (auto& [key, entry] : it->items()) {
            auto read = read_entry(key, entry);
            if (!read) return read.error();
            m.platforms->emplace(key, std::move(read).value());
        }
        return m;
    }

    // Without platforms, the top-level url and signature are both required, with texts of their
    // own.
    auto url = optional_string(doc, "url");
    if (!url) return url.error();
    if (!*url) return Error{"the `url` field was not set on the updater response"};
    auto signature = optional_string(doc, "signature");
    if (!signature) return signature.error();
    if (!*signature) return Error{"the `signature` field was not set on the updater response"};
    auto parsed_url = url_value("url", **url);
    if (!parsed_url) return parsed_url.error();
    m.url = std::move(parsed_url).value();
    m.signature = std::move(**signature);
    return m;
}

// For "linux", "x86_64", "folder": "linux-x86_64-folder", then "linux-x86_64".
std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view bundle_kind) {
    std::string base = std::string(os) + "-" + std::string(arch);
    return {base + "-" + std::string(bundle_kind), base};
}

std::vector<std::string> this_platform_keys() {
    return platform_keys(KESTROVA_UPDATER_OS, KESTROVA_UPDATER_ARCH, KESTROVA_UPDATER_BUNDLE_KIND);
}

Result<PlatformEntry> platform_entry(const Manifest& manifest, const std::vector<std::string>& keys) {
    // read_manifest sets url and signature whenever it leaves platforms empty, which is what these
    // dereferences rely on.
    if (!manifest.platforms) return PlatformEntry{*manifest.url, *manifest.signature};
    // The first key found wins, so the bundle-specific entry is preferred over the bare os-arch
    // one.
    for (const auto& key : keys)
        if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
    return Error{"None of the fallback platforms `" + bracketed(keys) +
                 "` were found in the response `platforms` object"};
}

Result<std::optional<Offer>> read_check_response(long status, std::string_view body, const Version& running,
                                                 const std::vector<std::string>& keys) {
    // 204 means no update and the body is not read; any other status outside 200 to 299 fails the
    // check.
    if (status == 204) return std::optional<Offer>{};
    if (status < 200 || status > 299) return Error{std::string(no_release_text)};
    auto manifest = read_manifest(body);
    if (!manifest) return manifest.error();
    bool newer = is_newer(manifest->version, running);
    // The platform's entry must be there whether or not the version is newer.
    auto entry = platform_entry(*manifest, keys);
    if (!entry) return entry.error();
    // Not being newer is answered only after the entry lookup succeeded, so a manifest lacking
    // this platform fails even when it offers nothing.
    if (!newer) return std::optional<Offer>{};
    return std::optional<Offer>{Offer{manifest->version.to_string(), manifest->notes, manifest->pub_date,
                                      std::move(entry->url), std::move(entry->signature)}};
}

}  // namespace framework::updater
