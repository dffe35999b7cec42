// The URL Standard's basic URL parser, host parser and serialiser, and origins.
//
// The parser is the Standard's state machine, run over the input's bytes: every
// byte of a multi-byte UTF-8 sequence is outside ASCII, so it is percent-encoded
// wherever the Standard percent-encodes the code point it belongs to. Hosts of
// special URLs go through domain to ASCII: UTS #46 processing by ICU, with the
// options the URL Standard sets.
#include "framework/base/url.hpp"

#include <unicode/uidna.h>

#include "framework/base/text.hpp"
#include "framework/base/utf8.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>
#include <vector>

namespace framework {
namespace {

// The `at` helpers give this value past the end of the input. It equals no byte, since bytes are
// read as 0 to 255, so each state can test for the end like a code point.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
// Expects a hexadecimal digit. Digits map to their value and letters are lower-cased, so 'F' gives
// 15; the same function also serves octal and decimal digits.
int hex_value(int c) { return is_digit(c) ? c - '0' : to_lower(char(c)) - 'a' + 10; }

// Only ASCII letters change case; bytes from 0x80 up are copied as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

// ---- Percent-encoding -------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets nest through the fallthroughs: Userinfo holds all of Path, and Path holds all of Query.
// For example, '?' is encoded in a path but not in a query. Fragment and SpecialQuery stand alone,
// and SpecialQuery is Query plus '\''.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;  // the C0 control set, in every set
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Userinfo:
            if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|')
                return true;
            [[fallthrough]];
        case EncodeSet::Path:
            if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
            [[fallthrough]];
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    }
    return false;
}

// Writes upper-case hexadecimal: a space becomes "%20" and the byte 0xC3 becomes "%C3".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out += char(c);
        return;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
}

std::string encode(std::string_view s, EncodeSet set) {
    std::string out;
    for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// ---- Schemes -----------------------------------------------------------------

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Only these four special schemes plus ftp have a default port; "file" and non-special schemes
// give nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// ---- Hosts -------------------------------------------------------------------

// The reason a parse failed; the caller adds the input to it.
struct Failure {
    std::string reason;
};

// Each parse step returns either its result or the reason it failed. Callers test with
// get_if<Failure> and pass the failure up unchanged.
template <class T>
using Parsed = std::variant<T, Failure>;

// Used in error messages: a space is named, printable ASCII is quoted, and any other byte appears
// as "U+00" followed by its two hexadecimal digits. A tab gives "U+0009".
std::string describe(char c) {
    if (c == ' ') return "space (U+0020)";
    if (c >= 0x21 && c <= 0x7E) return std::string("'") + c + "'";
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string("U+00") + kHex[(unsigned char)c >> 4] + kHex[c & 0xF];
}

// These are the bytes an opaque host may not contain.
bool forbidden_host_code_point(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// A domain is stricter than an opaque host: it also rejects every C0 control, '%' and DEL. A '%'
// left after percent-decoding, as in "%2525", therefore fails.
bool forbidden_domain_code_point(char c) {
    auto u = static_cast<unsigned char>(c);
    return forbidden_host_code_point(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// The IPv4 number parser: decimal, octal with a leading 0, hexadecimal with 0x.
// Values past 2^32 are clamped, since every caller rejects them anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // "0x" followed by nothing reads as 0, because the loop then sees no digits. A lone "0" stays
    // decimal. For example, "010" gives 8 and "0x1F" gives 31.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : (c >= '0' && c <= '7');
        if (!ok) return std::nullopt;
        // Clamping at 2^40 keeps value * 16 + 15 well inside 64 bits, so no input can overflow;
        // any clamped value is above 2^32 and fails the range tests in parse_ipv4.
        value = std::min<std::uint64_t>(value * radix + hex_value(c), std::uint64_t(1) << 40);
    }
    return value;
}

// Works like the path split: "a." gives "a" and "", and "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// One trailing empty label is dropped, so "1.2.3.4." counts the "4". A host of "" or "." is never
// a number.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // An all-decimal last label counts even when the number parser rejects it. "a.09" therefore
    // goes to parse_ipv4 and fails there, because '9' is not an octal digit.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

Parsed<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // After one trailing empty part is dropped, at most four may remain. An empty inner part, as
    // in "1..2", fails below because the number parser rejects empty text.
    if (parts.size() > 4) return Failure{"IPv4 address with more than four parts"};
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return Failure{"invalid number \"" + std::string(part) + "\" in IPv4 address"};
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Failure{"IPv4 address part out of range"};
    // The last number fills the bytes the others leave: with n numbers it must be below 2^(8 * (5
    // - n)). For example, one number must be below 2^32, and four numbers leave the last below
    // 256.
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size()))))
        return Failure{"IPv4 address out of range"};
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

// Takes the text between the brackets. `compress` records the piece index where "::" stood, and
// the pieces written after it are moved to the end further down.
Parsed<std::string> parse_ipv6(std::string_view in) {
    const Failure bad{"invalid IPv6 address"};
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? (unsigned char)in[i] : kEof; };
    // A leading ':' must be the start of "::"; a single leading ':' fails.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return bad;
        // A ':' at the start of a piece is the second half of "::", because the first ':' was
        // consumed after the previous piece. A second "::" fails.
        if (at(p) == ':') {
            if (compress) return bad;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // A piece takes at most four hexadecimal digits; a fifth digit leaves a byte that is
        // neither ':' nor the end, which fails below.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        // The hexadecimal digits just read are read again as decimal. Two pieces must remain for
        // the address, so `piece` may be at most 6.
        if (at(p) == '.') {  // an embedded IPv4 address fills the last two pieces
            if (length == 0) return bad;
            p -= length;
            if (piece > 6) return bad;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return bad;
                }
                if (!is_digit(at(p))) return bad;
                std::optional<unsigned> v4;
                while (is_digit(at(p))) {
                    unsigned n = at(p) - '0';
                    // A number may not have a leading zero: "01" fails, while "0" alone is
                    // accepted.
                    if (!v4) v4 = n;
                    else if (*v4 == 0) return bad;
                    else v4 = *v4 * 10 + n;
                    if (*v4 > 255) return bad;
                    ++p;
                }
                // Each pair of numbers forms one 16-bit piece; for example, 192.168 gives 0xC0A8.
                address[piece] = std::uint16_t(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad;
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single ':' at the end of the input fails.
            if (at(p) == kEof) return bad;
        } else if (at(p) != kEof) {
            return bad;
        }
        address[piece++] = std::uint16_t(value);
    }
    // This moves the pieces written after "::" to the end, leaving zeros in the gap. For "1::2",
    // the parse gives [1,2,0,…] with piece 2 and compress 1; one swap of [7] with [1] gives
    // [1,0,0,0,0,0,0,2].
    if (compress) {
        int swaps = piece - *compress;
        for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps)
            std::swap(address[piece], address[*compress + swaps - 1]);
    } else if (piece != 8) {
        return bad;
    }
    // Serialise, compressing the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    // Because best_len starts at 1, only runs of two or more zero pieces are compressed. The
    // strict '>' keeps the first of two equal runs: [1,0,0,2,0,0,3,4] prints "1::2:0:0:3:4".
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // A run at the start needs "::", since there is no colon before it. Elsewhere, the
            // previous piece's trailing ':' plus this one form it. A run that reaches the end ends
            // the loop, as in "1::".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int digit = (address[i] >> shift) & 0xF;
            // Leading zeros are dropped but the last digit is always written, so 0x00ab prints
            // "ab" and 0 prints "0", in lower case.
            if (digit || started || shift == 0) out += kHex[digit], started = true;
        }
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- Domain to ASCII -----------------------------------------------------------

// UTS #46 errors that the URL Standard does not treat as failures when it is
// not strict: the hyphen rules and the DNS length limits are off.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Only one reason is reported, in this order of checks; any other remaining error bit gets the
// general text.
std::string describe_idna_errors(std::uint32_t errors) {
    if (errors & UIDNA_ERROR_DISALLOWED) return "disallowed code point in host";
    if (errors & (UIDNA_ERROR_PUNYCODE | UIDNA_ERROR_INVALID_ACE_LABEL)) return "invalid Punycode label in host";
    if (errors & UIDNA_ERROR_BIDI) return "host breaks the rules for right-to-left labels";
    if (errors & UIDNA_ERROR_CONTEXTJ) return "zero-width joiner or non-joiner out of place in host";
    if (errors & UIDNA_ERROR_LEADING_COMBINING_MARK) return "host label begins with a combining mark";
    return "host is not a valid internationalised domain name";
}

// The UTS #46 processor, opened once: CheckBidi and CheckJoiners on,
// nontransitional processing, UseSTD3ASCIIRules off. ICU always checks the
// hyphen rules and DNS lengths; those errors are dropped by the caller.
const UIDNA* uts46() {
    // Opened once, on first use, and never closed. If ICU fails to open it, every later call sees
    // nullptr, and each non-trivial domain fails with "unavailable".
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

// The URL Standard's domain to ASCII, not strict, over valid UTF-8. Forbidden
// domain code points in the result are left to the caller.
Parsed<std::string> domain_to_ascii(const std::string& domain) {
    // ASCII without an "xn--" label maps to itself lower-cased.
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (unsigned char)c < 0x80; });
    // An ASCII domain with no label starting "xn--", in any case, is only lower-cased, and ICU is
    // not called.
    if (ascii) {
        auto labels = split_dots(domain);
        bool punycode = std::any_of(labels.begin(), labels.end(), [](std::string_view label) {
            return label.size() >= 4 && iequals(label.substr(0, 4), "xn--");
        });
        if (!punycode) return lower(domain);
    }
    const UIDNA* idna = uts46();
    if (!idna) return Failure{"internationalised domain names are unavailable"};
    // The first attempt uses the input's length plus 64. On overflow, ICU reports the length it
    // needs, and the second attempt is sized to that.
    std::string out(domain.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
                                                int32_t(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(std::size_t(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) return Failure{"host is not a valid internationalised domain name"};
        // Hyphen and length errors are masked out; any error still set rejects the host, even when
        // ICU reports success.
        std::uint32_t errors = info.errors & ~kIgnoredIdnaErrors;
        if (errors) return Failure{describe_idna_errors(errors)};
        out.resize(std::size_t(length));
        return out;
    }
    return Failure{"host is not a valid internationalised domain name"};
}

// The host parser; `opaque` is true for URLs that are not special.
Parsed<std::string> parse_host(std::string_view input, bool opaque) {
    // A host in brackets must be IPv6; "[::1" fails because its last byte is not ']'.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return Failure{"unclosed IPv6 address"};
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // An opaque host is neither decoded nor lower-cased: forbidden bytes fail, and only controls
    // and bytes outside ASCII are percent-encoded.
    if (opaque) {
        for (char c : input)
            if (forbidden_host_code_point(c)) return Failure{"forbidden code point " + describe(c) + " in host"};
        return encode(input, EncodeSet::C0Control);
    }
    // The forbidden check below runs on the result of domain to ASCII, after percent-decoding; a
    // "%20" in the host, for example, fails it as a space.
    auto ascii = domain_to_ascii(decode_utf8(percent_decode(input)));
    if (auto* f = std::get_if<Failure>(&ascii)) return *f;
    std::string domain = std::get<std::string>(std::move(ascii));
    if (domain.empty()) return Failure{"empty host"};
    for (char c : domain)
        if (forbidden_domain_code_point(c)) return Failure{"forbidden code point " + describe(c) + " in host"};
    if (ends_in_a_number(domain)) return parse_ipv4(domain);
    return domain;
}

// ---- Paths -------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

// The dots may be percent-encoded in any case: "%2E." and ".%2e" both count.
bool double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// A letter followed by ':' or '|'; the normalized form allows only ':'.
bool windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool normalized_windows_drive_letter(std::string_view s) { return windows_drive_letter(s) && s[1] == ':'; }

// The drive letter must be followed by the end, '/', '\\', '?' or '#': "c:/x" counts, but "c:x"
// does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2))) return false;
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Control bytes become "\x" and two hexadecimal digits so that messages stay on one line; every
// other byte, including bytes outside ASCII, is kept.
std::string escaped_for_message(std::string_view s) {
    std::string out;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) out += "\\x" + std::string{"0123456789abcdef"[u >> 4], "0123456789abcdef"[u & 0xF]};
        else out += c;
    }
    return out;
}

}  // namespace

// ---- The URL record and its parser ------------------------------------------

struct UrlBuilder {
    // A host of nullopt means no host at all, which differs from the empty host a file URL gets.
    // When opaque_path is set, the path list is not used.
    std::string scheme, username, password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;  // when the path is a list
    std::optional<std::string> opaque_path;
    std::optional<std::string> query, fragment;

    bool special() const { return is_special(scheme); }

    // Turns a parsed Url back into a segment list by dropping the leading '/' and splitting:
    // "/a/b/" gives "a", "b", "". An empty path gives an empty list.
    static UrlBuilder from(const Url& url) {
        UrlBuilder b;
        b.scheme = url.scheme_;
        b.username = url.username_;
        b.password = url.password_;
        b.host = url.host_;
        b.port = url.port_;
        if (url.opaque_path_) {
            b.opaque_path = url.path_;
        } else if (!url.path_.empty()) {
            std::string_view rest = std::string_view(url.path_).substr(1);
            for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
                b.path.emplace_back(rest.substr(0, slash));
            b.path.emplace_back(rest);
        }
        b.query = url.query_;
        b.fragment = url.fragment_;
        return b;
    }

    void shorten_path() {
        if (scheme == "file" && path.size() == 1 && normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }

    Url build() const {
        Url url;
        url.scheme_ = scheme;
        url.username_ = username;
        url.password_ = password;
        url.host_ = host;
        url.port_ = port;
        url.opaque_path_ = opaque_path.has_value();
        if (opaque_path) {
            url.path_ = *opaque_path;
        } else {
            for (const auto& segment : path) url.path_ += "/" + segment;
        }
        url.query_ = query;
        url.fragment_ = fragment;

        std::string& h = url.href_;
        h = scheme + ":";
        if (host) {
            h += "//";
            // An '@' is written only when either credential is non-empty, and a ':' only when
            // there is a password.
            if (!username.empty() || !password.empty()) {
                h += username;
                if (!password.empty()) h += ":" + password;
                h += "@";
            }
            h += *host;
            if (port) h += ":" + std::to_string(*port);
        } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
            h += "/.";  // keeps "//" at the start of the path from reading as an authority
        }
        h += url.path_;
        if (query) h += "?" + *query;
        if (fragment) h += "#" + *fragment;
        return url;
    }

    Parsed<Url> parse(std::string_view raw, const Url* base_url);
};

// States that hand the current byte to another state decrement p, so the loop's ++p lands on the
// same byte again. Because p runs up to size inclusive, states also see kEof at the end.
Parsed<Url> UrlBuilder::parse(std::string_view raw, const Url* base_url) {
    // Trim leading and trailing C0 controls and spaces; drop tabs and newlines.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string in;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') in += c;
    // With a base, empty input is accepted: it passes through Relative (or File) and gives the
    // base without its fragment.
    if (in.empty() && !base_url) return Failure{"empty URL"};

    std::optional<UrlBuilder> base;
    if (base_url) base = from(*base_url);

    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
        SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
        PathStart, Path, OpaquePath, Query, Fragment
    };
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto size = static_cast<std::ptrdiff_t>(in.size());
    auto at = [&](std::ptrdiff_t i) -> int { return i >= 0 && i < size ? (unsigned char)in[i] : kEof; };

    for (std::ptrdiff_t p = 0; p <= size; ++p) {
        const int c = at(p);
        // The text after the current byte; it is empty at or past the last byte.
        const std::string_view remaining = p + 1 < size ? std::string_view(in).substr(p + 1) : std::string_view();
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer += to_lower(char(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += to_lower(char(c));
                } else if (c == ':') {
                    // The buffer already holds the scheme in lower case.
                    scheme = std::exchange(buffer, {});
                    if (scheme == "file") {
                        state = State::File;
                    } else if (special() && base && base->scheme == scheme) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining.starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        // Any other non-special scheme gets an opaque path, as in "mailto:x@y".
                        opaque_path = "";
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // The text is not a scheme, so the parse starts again from the first byte with
                    // no scheme. This happens, for example, for "a b" or for "abc" with no ':'.
                    p = -1;
                }
                break;

            case State::NoScheme:
                if (!base) return Failure{"relative URL without a base"};
                // Against a base with an opaque path, only a fragment can be resolved: "#x"
                // against "mailto:a" gives "mailto:a#x".
                if (base->opaque_path && c != '#')
                    return Failure{"relative URL against a base URL with an opaque path"};
                if (base->opaque_path) {
                    scheme = base->scheme;
                    opaque_path = base->opaque_path;
                    query = base->query;
                    fragment = "";
                    state = State::Fragment;
                } else {
                    state = base->scheme != "file" ? State::Relative : State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining.starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                scheme = base->scheme;
                // Any input other than a leading slash inherits the whole base. At the end of
                // input, the result is the base without its fragment.
                if (c == '/' || (special() && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    username = base->username;
                    password = base->password;
                    host = base->host;
                    port = base->port;
                    path = base->path;
                    query = base->query;
                    if (c == '?') {
                        query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        query.reset();
                        // A relative path replaces the base's last segment: "c" against "/a/b"
                        // gives "/a/c".
                        shorten_path();
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                // "//" starts a new authority, while a single '/' starts an absolute path on the
                // base's host.
                if (special() && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    username = base->username;
                    password = base->password;
                    host = base->host;
                    port = base->port;
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                // The two slashes are expected but not required, so "http:example.com" still finds
                // its host; the next state skips any further slashes and backslashes.
                if (c == '/' && remaining.starts_with('/')) ++p;
                else --p;
                state = State::SpecialAuthorityIgnoreSlashes;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer = "%40" + buffer;
                    at_sign_seen = true;
                    for (char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? password : username, (unsigned char)b,
                                       EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return Failure{"credentials without a host"};
                    // This rewinds p to just before the buffered text, so the Host state reads it
                    // again from its first byte.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += char(c);
                }
                break;

            case State::Host:
                // A ':' inside brackets belongs to an IPv6 address, not to a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return Failure{"missing host"};
                    auto h = parse_host(buffer, !special());
                    if (auto* f = std::get_if<Failure>(&h)) return *f;
                    host = std::get<std::string>(std::move(h));
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    --p;
                    if (special() && buffer.empty()) return Failure{"missing host"};
                    auto h = parse_host(buffer, !special());
                    if (auto* f = std::get_if<Failure>(&h)) return *f;
                    host = std::get<std::string>(std::move(h));
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += char(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer += char(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t value = 0;
                        for (char d : buffer) {
                            value = value * 10 + (d - '0');
                            if (value > 65535) return Failure{"port " + buffer + " out of range (0 to 65535)"};
                        }
                        port = static_cast<std::uint16_t>(value);
                        if (port == default_port(scheme)) port.reset();
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return Failure{"invalid port: unexpected " + describe(char(c))};
                }
                break;

            case State::File:
                scheme = "file";
                host = "";
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base && base->scheme == "file") {
                    host = base->host;
                    path = base->path;
                    query = base->query;
                    if (c == '?') {
                        query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        fragment = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        query.reset();
                        // A relative file path that starts with a drive letter replaces the base's
                        // path; otherwise the base's last segment is dropped.
                        if (!starts_with_windows_drive_letter(std::string_view(in).substr(p))) shorten_path();
                        else path.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        host = base->host;
                        if (!starts_with_windows_drive_letter(std::string_view(in).substr(p)) &&
                            !base->path.empty() && normalized_windows_drive_letter(base->path[0]))
                            path.push_back(base->path[0]);
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (windows_drive_letter(buffer)) {
                        state = State::Path;  // the buffer is kept as the first path segment
                    } else if (buffer.empty()) {
                        host = "";
                        state = State::PathStart;
                    } else {
                        auto h = parse_host(buffer, !special());
                        if (auto* f = std::get_if<Failure>(&h)) return *f;
                        host = std::get<std::string>(std::move(h));
                        if (host == "localhost") host = "";
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += char(c);
                }
                break;

            case State::PathStart:
                // A special URL's path always starts here, and one leading '/' or '\\' is
                // consumed.
                if (special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    query = "";
                    state = State::Query;
                } else if (c == '#') {
                    fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;

            case State::Path:
                if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special() && c == '\\');
                    // At the end, ".." also leaves an empty last segment, so "/a/b/.." becomes
                    // "/a/", while "/a/b/../c" becomes "/a/c". A "." at the end likewise gives
                    // "/a/".
                    if (double_dot(buffer)) {
                        shorten_path();
                        if (!slash) path.emplace_back();
                    } else if (single_dot(buffer)) {
                        if (!slash) path.emplace_back();
                    } else {
                        if (scheme == "file" && path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
                        path.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        query = "";
                        state = State::Query;
                    } else if (c == '#') {
                        fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    // Bytes are encoded as they arrive, so "a b" becomes the segment "a%20b"; an
                    // encoded "%2e" still counts as a dot above.
                    append_encoded(buffer, (unsigned char)c, EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    query = "";
                    state = State::Query;
                } else if (c == '#') {
                    fragment = "";
                    state = State::Fragment;
                } else if (c == ' ') {
                    // A space right before the query or fragment is encoded, so that
                    // the path does not end in a space once those are removed.
                    *opaque_path += (remaining.starts_with('?') || remaining.starts_with('#')) ? "%20" : " ";
                } else if (c != kEof) {
                    // Only control bytes and bytes outside ASCII are encoded in an opaque path.
                    append_encoded(*opaque_path, (unsigned char)c, EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == '#') {
                    fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    // A special URL's query also encodes '\''.
                    append_encoded(*query, (unsigned char)c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                }
                break;

            case State::Fragment:
                // After the first '#', every byte belongs to the fragment, including any further
                // '#'.
                if (c != kEof) append_encoded(*fragment, (unsigned char)c, EncodeSet::Fragment);
                break;
        }
    }
    // At this point, every state has seen kEof and the builder holds the whole record, which
    // build() serialises into href_.
    return build();
}

// ---- Url ---------------------------------------------------------------------

Result<Url> Url::parse(std::string_view input, const Url* base) {
    UrlBuilder builder;
    auto parsed = builder.parse(input, base);
    // The reason is wrapped with the input, with control bytes escaped.
    if (auto* failure = std::get_if<Failure>(&parsed))
        return Error{"invalid URL \"" + escaped_for_message(input) + "\": " + failure->reason};
    return std::get<Url>(std::move(parsed));
}

std::string_view Url::scheme() const { return scheme_; }
// A missing host and an empty host both give an empty view here.
std::string_view Url::host() const { return host_ ? std::string_view(*host_) : std::string_view(); }
std::optional<std::uint16_t> Url::port() const { return port_; }
// Gives nullopt for "file" and for non-special schemes without an explicit port.
std::optional<std::uint16_t> Url::port_or_known_default() const { return port_ ? port_ : default_port(scheme_); }
std::string_view Url::path() const { return path_; }
std::string_view Url::username() const { return username_; }
std::string_view Url::password() const { return password_; }
bool Url::special() const { return is_special(scheme_); }

std::optional<std::string_view> Url::query() const {
    if (!query_) return std::nullopt;
    return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_) return std::nullopt;
    return std::string_view(*fragment_);
}

Origin Url::origin() const {
    if (scheme_ == "blob") {
        // The blob URL's path is parsed as a URL of its own; only an http or https inner URL gives
        // a tuple origin, and any other result gives a default Origin.
        auto inner = Url::parse(path_);
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return {};
    }
    if (!special() || scheme_ == "file") return {};
    // Every special scheme other than "file" has a default port, so the optional is always set
    // here.
    return Origin{false, scheme_, host_.value_or(""), *port_or_known_default()};
}

std::string Origin::serialize() const {
    if (opaque) return "null";
    std::string out = scheme + "://" + host;
    if (port != default_port(scheme)) out += ":" + std::to_string(port);
    return out;
}

}  // namespace framework
