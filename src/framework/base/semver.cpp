// Semantic versions as semver.org 2.0.0 defines them, parsed strictly.
#include "framework/base/semver.hpp"

#include <vector>

namespace framework {
namespace {

// Identifier characters are exactly ASCII letters, digits and '-', so a character such as '_' or
// any byte outside ASCII fails.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Gives true for an empty string; each caller here rules out empty text before it relies on this.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// Always yields at least one part, and keeps empty parts: "a..b" gives "a", "", "b", and "" gives
// one empty part, which is how check_identifiers and parse catch empty identifiers and numbers.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t end = s.find(separator, start);
        parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Checks dot-separated identifiers; numeric ones must have no leading zero
// when `numeric_rules` (pre-release) is set. Returns a reason, or empty.
std::string check_identifiers(std::string_view text, bool numeric_rules, std::string_view what) {
    for (auto id : split(text, '.')) {
        if (id.empty()) return "empty " + std::string(what) + " identifier";
        for (char c : id)
            if (!is_identifier_char(c))
                return "invalid character '" + std::string(1, c) + "' in " + std::string(what);
        // The leading-zero rule applies only to all-digit identifiers: with `numeric_rules`, "01"
        // fails, while "0" and "0a" pass; build metadata such as "001" is always accepted.
        if (numeric_rules && id.size() > 1 && id[0] == '0' && all_digits(id))
            return "leading zero in numeric " + std::string(what) + " identifier \"" + std::string(id) + "\"";
    }
    return {};
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
    auto fail = [&](const std::string& reason) {
        return Error{"invalid semantic version \"" + std::string(text) + "\": " + reason};
    };
    std::string_view rest = text;
    Version v;
    // Build metadata is cut off at the first '+' before the '-' is looked for, so "1.0.0+b-1" has
    // no pre-release; the first '-' then starts the pre-release, so "1.0.0-rc-1" keeps "rc-1"
    // whole.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        if (auto why = check_identifiers(v.build, false, "build metadata"); !why.empty()) return fail(why);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        if (auto why = check_identifiers(v.pre, true, "pre-release"); !why.empty()) return fail(why);
    }
    auto parts = split(rest, '.');
    if (parts.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto part = parts[i];
        if (part.empty() || !all_digits(part)) return fail("version numbers must be decimal digits");
        if (part.size() > 1 && part[0] == '0') return fail("leading zero in \"" + std::string(part) + "\"");
        std::uint64_t n = 0;
        for (char c : part) {
            // This tests n * 10 + digit <= UINT64_MAX without overflowing: "18446744073709551615"
            // is accepted, while "18446744073709551616" fails at its last digit.
            if (n > (UINT64_MAX - (c - '0')) / 10) return fail("number \"" + std::string(part) + "\" too large");
            n = n * 10 + (c - '0');
        }
        *fields[i] = n;
    }
    return v;
}

// Parsing is strict, so a parsed version prints back as the text it came from.
std::string Version::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without pre-release ranks above one with it.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    auto x = split(a.pre, '.'), y = split(b.pre, '.');
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        bool xn = all_digits(x[i]), yn = all_digits(y[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (xn && yn) {
            // Without leading zeros, a longer number is the larger one.
            c = x[i].size() <=> y[i].size();
            // Equal-length digit strings compare byte by byte in numeric order; "10" against "9"
            // is already settled by length, 2 against 1.
            if (c == 0) c = x[i].compare(y[i]) <=> 0;
        } else if (xn != yn) {
            c = xn ? std::strong_ordering::less : std::strong_ordering::greater;  // numeric ranks lower
        } else {
            // Alphanumeric identifiers compare by ASCII byte values, so "B" ranks below "a".
            c = x[i].compare(y[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    // When every shared identifier is equal, more identifiers rank higher: "alpha" < "alpha.1".
    return x.size() <=> y.size();
}

}  // namespace framework
