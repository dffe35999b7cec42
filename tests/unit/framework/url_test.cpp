// URL parsing, serialisation and origins (the URL Standard).
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "framework/base/url.hpp"

using framework::Origin;
using framework::Url;

namespace {

// The base for the routing rows and for RoutingPathChecksAreByteExact. A leading-slash input
// replaces only its path "/", so the result keeps its scheme and host.
constexpr const char* kApp = "https://kestrova.example/";

// Each expected string is compared byte for byte with the parser's output, so every value in a row
// must already be in canonical form.
struct Case {
    const char* input;
    const char* base;    // nullptr: parsed without a base
    const char* href;    // the expected serialisation
    const char* origin;  // the expected origin serialisation
    const char* path;    // the expected path
};

// gtest picks up this overload to print a parameter in failure messages and in test listings.
// Printing the input and base makes a failing row easy to find in the table.
void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.input << '"';
    if (c.base) *os << " against \"" << c.base << '"';
}

const Case kValid[] = {
    // The service origin and what routing feeds the parser.
    {"https://kestrova.example/", nullptr, "https://kestrova.example/", "https://kestrova.example", "/"},
    {"https://kestrova.example", nullptr, "https://kestrova.example/", "https://kestrova.example", "/"},
    {"https://kestrova.example:443/a?b#c", nullptr, "https://kestrova.example/a?b#c", "https://kestrova.example",
     "/a"},
    {"HTTPS://KESTROVA.Example/x", nullptr, "https://kestrova.example/x", "https://kestrova.example", "/x"},
    {"https://kestrova.example/native/..", nullptr, "https://kestrova.example/", "https://kestrova.example", "/"},
    {"/Native/", kApp, "https://kestrova.example/Native/", "https://kestrova.example", "/Native/"},
    {"/%6Eative/x", kApp, "https://kestrova.example/%6Eative/x", "https://kestrova.example", "/%6Eative/x"},
    {"/a/../native/x", kApp, "https://kestrova.example/native/x", "https://kestrova.example", "/native/x"},
    {"/a/%2e%2E/native/x", kApp, "https://kestrova.example/native/x", "https://kestrova.example", "/native/x"},
    {"/native/%2e%2e/x", kApp, "https://kestrova.example/x", "https://kestrova.example", "/x"},
    {"/./native/./x/.", kApp, "https://kestrova.example/native/x/", "https://kestrova.example", "/native/x/"},
    {"/native/..%2f/x", kApp, "https://kestrova.example/native/..%2f/x", "https://kestrova.example",
     "/native/..%2f/x"},
    {"http://kestrova.example/", nullptr, "http://kestrova.example/", "http://kestrova.example", "/"},
    {":8443", kApp, "https://kestrova.example/:8443", "https://kestrova.example", "/:8443"},
    {"https://kestrova.example:8443/", nullptr, "https://kestrova.example:8443/", "https://kestrova.example:8443",
     "/"},
    {"https://h/a?q=\\x", nullptr, "https://h/a?q=\\x", "https://h", "/a"},
    {"https://h/a#f\\g", nullptr, "https://h/a#f\\g", "https://h", "/a"},

    // Relative references.
    {"?x", "https://h/a/b?q#f", "https://h/a/b?x", "https://h", "/a/b"},
    {"#y", "https://h/a/b?q#f", "https://h/a/b?q#y", "https://h", "/a/b"},
    {"", "https://h/a/b?q#f", "https://h/a/b?q", "https://h", "/a/b"},
    {"../c", "https://h/a/b", "https://h/c", "https://h", "/c"},
    {"c", "https://h/a/b", "https://h/a/c", "https://h", "/a/c"},
    {"//other/p", "https://h/a/b", "https://other/p", "https://other", "/p"},
    {"\\\\other\\p", "https://h/a/b", "https://other/p", "https://other", "/p"},
    {"http:c", "http://h/a/b", "http://h/a/c", "http://h", "/a/c"},
    {"http:c", "https://h/a/b", "http://c/", "http://c", "/"},
    {"http://x/y", "https://h/a/b", "http://x/y", "http://x", "/y"},
    {"#frag", "mailto:a@b.c", "mailto:a@b.c#frag", "null", "a@b.c"},

    // Canonicalisation.
    {"  https://h/a\tb\nc\r  ", nullptr, "https://h/abc", "https://h", "/abc"},
    {"http:\\\\h\\a\\b", nullptr, "http://h/a/b", "http://h", "/a/b"},
    {"http:h/a", nullptr, "http://h/a", "http://h", "/a"},
    {"http:/h/a", nullptr, "http://h/a", "http://h", "/a"},
    {"https:///x", nullptr, "https://x/", "https://x", "/"},
    {"http://h/a/b/../../..", nullptr, "http://h/", "http://h", "/"},
    {"http://h/./a/%2e/b/%2E%2E/c", nullptr, "http://h/a/c", "http://h", "/a/c"},
    {"https://ex%41mple.com/", nullptr, "https://example.com/", "https://example.com", "/"},
    {"https://h:443", nullptr, "https://h/", "https://h", "/"},
    {"http://h:80/", nullptr, "http://h/", "http://h", "/"},
    {"http://h:0443/", nullptr, "http://h:443/", "http://h:443", "/"},
    {"https://h:80/", nullptr, "https://h:80/", "https://h:80", "/"},
    {"http://h:65535/", nullptr, "http://h:65535/", "http://h:65535", "/"},
    {"http://h:/", nullptr, "http://h/", "http://h", "/"},
    {"ws://h:80/", nullptr, "ws://h/", "ws://h", "/"},
    {"WSS://H:443/s", nullptr, "wss://h/s", "wss://h", "/s"},
    {"ftp://h/", nullptr, "ftp://h/", "ftp://h", "/"},
    {"ftp://h:21/", nullptr, "ftp://h/", "ftp://h", "/"},

    // Percent-encoding with each component's encode set.
    {"https://h/a b\"c'<>`{}|?d e\"f'<>`{}#g h\"i<>`{}", nullptr,
     "https://h/a%20b%22c'%3C%3E%60%7B%7D|?d%20e%22f%27%3C%3E`{}#g%20h%22i%3C%3E%60{}", "https://h",
     "/a%20b%22c'%3C%3E%60%7B%7D|"},
    {"https://h/\xC3\xA4?\xC3\xB6#\xC3\xBC", nullptr, "https://h/%C3%A4?%C3%B6#%C3%BC", "https://h", "/%C3%A4"},
    {"foo://h/p?'x'", nullptr, "foo://h/p?'x'", "null", "/p"},
    {"https://h/%zz%41", nullptr, "https://h/%zz%41", "https://h", "/%zz%41"},
    {"https://h/a^b", nullptr, "https://h/a%5Eb", "https://h", "/a%5Eb"},
    {"http://us er:p@ss:w@h/", nullptr, "http://us%20er:p%40ss%3Aw@h/", "http://h", "/"},
    {"http://a@b@c/", nullptr, "http://a%40b@c/", "http://c", "/"},
    {"http://user:@h/", nullptr, "http://user@h/", "http://h", "/"},
    {"http://:pass@h/", nullptr, "http://:pass@h/", "http://h", "/"},
    {"http://@h/", nullptr, "http://h/", "http://h", "/"},

    // IPv4 hosts.
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1", "/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/", "http://127.0.0.1", "/"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1", "/"},
    {"http://127.1/", nullptr, "http://127.0.0.1/", "http://127.0.0.1", "/"},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/", "http://1.2.3.4", "/"},
    {"http://0x/", nullptr, "http://0.0.0.0/", "http://0.0.0.0", "/"},
    {"http://4294967295/", nullptr, "http://255.255.255.255/", "http://255.255.255.255", "/"},
    {"http://1.65536/", nullptr, "http://1.1.0.0/", "http://1.1.0.0", "/"},

    // IPv6 hosts.
    {"http://[::1]/", nullptr, "http://[::1]/", "http://[::1]", "/"},
    {"http://[0:0:0:0:0:0:0:1]:80/", nullptr, "http://[::1]/", "http://[::1]", "/"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]", "/"},
    {"http://[1:0:0:2:0:0:3:4]/", nullptr, "http://[1::2:0:0:3:4]/", "http://[1::2:0:0:3:4]", "/"},
    {"http://[1:0:2:3:4:5:6:7]/", nullptr, "http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]", "/"},
    {"http://[ABCD::EF]:8080/", nullptr, "http://[abcd::ef]:8080/", "http://[abcd::ef]:8080", "/"},
    {"http://[::ffff:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/", "http://[::ffff:102:304]", "/"},
    {"http://[::]/", nullptr, "http://[::]/", "http://[::]", "/"},
    {"http://[1::]/", nullptr, "http://[1::]/", "http://[1::]", "/"},
    {"sc://[::1]/", nullptr, "sc://[::1]/", "null", "/"},

    // File URLs.
    {"file:///tmp/x", nullptr, "file:///tmp/x", "null", "/tmp/x"},
    {"file:/tmp/x", nullptr, "file:///tmp/x", "null", "/tmp/x"},
    {"file://LOCALHOST/x", nullptr, "file:///x", "null", "/x"},
    {"file://Host/x", nullptr, "file://host/x", "null", "/x"},
    {"file:///tmp/%2e%2e/x", nullptr, "file:///x", "null", "/x"},
    {"file:///C|/a/../..", nullptr, "file:///C:/", "null", "/C:/"},
    {"file:c:\\x", nullptr, "file:///c:/x", "null", "/c:/x"},
    {"y", "file:///tmp/x", "file:///tmp/y", "null", "/tmp/y"},

    // Opaque paths, custom schemes and other opaque origins.
    {"mailto:a@b.c", nullptr, "mailto:a@b.c", "null", "a@b.c"},
    {"MAILTO:A@B.C?subject=hi there", nullptr, "mailto:A@B.C?subject=hi%20there", "null", "A@B.C"},
    {"tel:+123", nullptr, "tel:+123", "null", "+123"},
    {"about:blank", nullptr, "about:blank", "null", "blank"},
    {"data:text/plain,hi", nullptr, "data:text/plain,hi", "null", "text/plain,hi"},
    {"data:,a b", nullptr, "data:,a b", "null", ",a b"},
    {"data:,a \x01\x7f\xC3\xA9", nullptr, "data:,a %01%7F%C3%A9", "null", ",a %01%7F%C3%A9"},
    {"foo:bar", nullptr, "foo:bar", "null", "bar"},
    {"foo:a b ?c", nullptr, "foo:a b%20?c", "null", "a b%20"},
    {"foo:a b #c", nullptr, "foo:a b%20#c", "null", "a b%20"},
    {"kestrova://localhost/index.html", nullptr, "kestrova://localhost/index.html", "null", "/index.html"},
    {"kestrova://LocalHost/a/../b", nullptr, "kestrova://LocalHost/b", "null", "/b"},
    {"kestrova://h", nullptr, "kestrova://h", "null", ""},
    {"kestrova://", nullptr, "kestrova://", "null", ""},
    {"kestrova:/a/./b", nullptr, "kestrova:/a/b", "null", "/a/b"},
    {"kestrova:/.//p", nullptr, "kestrova:/.//p", "null", "//p"},
    {"javascript:alert(1)", nullptr, "javascript:alert(1)", "null", "alert(1)"},

    // Blob URLs take the origin of an http(s) URL inside them.
    {"blob:https://a.example/uuid", nullptr, "blob:https://a.example/uuid", "https://a.example",
     "https://a.example/uuid"},
    {"blob:http://a.example:8080/uuid", nullptr, "blob:http://a.example:8080/uuid", "http://a.example:8080",
     "http://a.example:8080/uuid"},
    {"blob:file:///x", nullptr, "blob:file:///x", "null", "file:///x"},
    {"blob:ws://a/", nullptr, "blob:ws://a/", "null", "ws://a/"},
    {"blob:foo", nullptr, "blob:foo", "null", "foo"},
};

// Empty fixture; TestWithParam only supplies GetParam for the table rows.
class ValidUrl : public ::testing::TestWithParam<Case> {};

TEST_P(ValidUrl, ParsesToCanonicalForm) {
    const Case& c = GetParam();
    // The base lives in an optional that outlives the parse call. This keeps the pointer passed at
    // the parse line valid, and nullptr is passed when the row has no base.
    std::optional<Url> base;
    if (c.base) {
        auto b = Url::parse(c.base);
        // A base that fails to parse stops the row here and shows the parser's message, instead of
        // testing against a missing base.
        ASSERT_TRUE(b.ok()) << b.error().message;
        base = *b;
    }
    auto url = Url::parse(c.input, base ? &*base : nullptr);
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->origin().serialize(), c.origin);
    EXPECT_EQ(url->path(), c.path);

    // The serialisation parses again to itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->href(), url->href());
    EXPECT_EQ(*again, *url);
}

// There is no name generator, so gtest numbers the rows by index, for example
// Table/ValidUrl.ParsesToCanonicalForm/0; PrintTo shows which input that was.
INSTANTIATE_TEST_SUITE_P(Table, ValidUrl, ::testing::ValuesIn(kValid));

// `reason` is matched as a substring, so it can be a short fragment such as "IPv4" or "out of
// range" rather than the whole message.
struct ErrorCase {
    const char* input;
    const char* base;
    const char* reason;  // a part of the expected error text
};

// Only the input is printed; the single row with a base is the opaque-path case.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

// Every message must hold both its row's reason and "invalid URL". Leading and trailing spaces are
// stripped before parsing, so "   " fails as "empty URL" just as "" does. The port rows show the
// text: 99999 is named in the message, while 65536 is only checked for "out of range".
const ErrorCase kInvalid[] = {
    {"", nullptr, "empty URL"},
    {"   ", nullptr, "empty URL"},
    {"x", nullptr, "relative URL without a base"},
    {"/native/", nullptr, "relative URL without a base"},
    {"a", "mailto:a@b.c", "opaque path"},
    {"https://exa mple", nullptr, "forbidden code point space"},
    {"https://", nullptr, "missing host"},
    {"https://?x", nullptr, "missing host"},
    {"https:///", nullptr, "missing host"},
    {"http://:80/", nullptr, "missing host"},
    {"http://u@/", nullptr, "credentials without a host"},
    {"http://[::1", nullptr, "unclosed IPv6 address"},
    {"http://[1::2::3]/", nullptr, "invalid IPv6 address"},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
    {"http://[::ffff:1.2.3]/", nullptr, "invalid IPv6 address"},
    {"http://[:1]/", nullptr, "invalid IPv6 address"},
    {"http://host:99999", nullptr, "port 99999 out of range"},
    {"http://host:65536/", nullptr, "out of range"},
    {"http://host:8a/", nullptr, "invalid port"},
    {"http://1.2.3.4.5/", nullptr, "IPv4"},
    {"http://256.0.0.1/", nullptr, "IPv4"},
    {"http://1.256.0.0/", nullptr, "IPv4"},
    {"http://4294967296/", nullptr, "IPv4"},
    {"http://foo.09/", nullptr, "IPv4"},
    {"http://a<b/", nullptr, "forbidden code point '<'"},
    {"http://a%00b/", nullptr, "forbidden code point U+0000"},
    {"http://a%25b/", nullptr, "forbidden code point '%'"},
    {"sc://a b/", nullptr, "forbidden code point space"},
    {"sc://a^b/", nullptr, "forbidden code point '^'"},
};

class InvalidUrl : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(InvalidUrl, FailsWithReason) {
    const ErrorCase& c = GetParam();
    std::optional<Url> base;
    if (c.base) base = *Url::parse(c.base);
    auto url = Url::parse(c.input, base ? &*base : nullptr);
    // The streamed text is evaluated only when the assertion fails, that is, only when parsing
    // succeeded, so `url->href()` is reached only when there is a URL to print.
    ASSERT_FALSE(url.ok()) << "parsed as " << url->href();
    EXPECT_NE(url.error().message.find(c.reason), std::string::npos) << url.error().message;
    // Every parse error carries the common "invalid URL" text as well as its specific reason.
    EXPECT_NE(url.error().message.find("invalid URL"), std::string::npos) << url.error().message;
}

INSTANTIATE_TEST_SUITE_P(Table, InvalidUrl, ::testing::ValuesIn(kInvalid));

// Hosts of special URLs go through domain to ASCII (UTS #46, nontransitional,
// bidi and joiner checks on, hyphen and length checks off), as browsers do.
struct HostCase {
    // Sent through Url::parse with no base; a non-null host also means the parse must succeed.
    const char* input;
    // Compared with host(), not with href, so only the host's serialisation is pinned here.
    const char* host;    // the serialised host, or nullptr when the URL fails
    // Read only when host is nullptr; it is a substring of the expected message.
    const char* reason;  // a part of the error text when it fails
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

// Many rows come in pairs of a raw and a percent-encoded spelling, and both must give the same
// host or the same error. This shows the host is percent-decoded before domain to ASCII runs. The
// full-width digit rows show that mapping to ASCII happens before the IPv4 check: one becomes a
// dotted address and the last fails as IPv4. A failing row here needs only its reason, not
// "invalid URL".
const HostCase kHosts[] = {
    // Unicode labels become Punycode; case is folded first.
    {"http://\u2603/", "xn--n3h", nullptr},
    {"http://%E2%98%83/", "xn--n3h", nullptr},
    {"http://\U0001F4A9.example/", "xn--ls8h.example", nullptr},
    {"https://\u00C9XAMPLE.com/", "xn--xample-9ua.com", nullptr},
    {"https://b\u00FCcher.EXAMPLE/", "xn--bcher-kva.example", nullptr},
    {"http://\u4F60\u597D\u4F60\u597D/", "xn--6qqa088eba", nullptr},
    {"http://\u05D0\u05D1.example/", "xn--4dbc.example", nullptr},
    // Nontransitional: sharp s is kept, not mapped to "ss".
    {"https://fa\u00DF.ExAmPlE/", "xn--fa-hia.example", nullptr},
    // Valid Punycode labels stay, in lower case.
    {"http://XN--N3H/", "xn--n3h", nullptr},
    {"http://xn--bcher-kva.example/", "xn--bcher-kva.example", nullptr},
    {"http://xn--zca.xn--zca/", "xn--zca.xn--zca", nullptr},
    {"http://\uFF58\uFF4E--n3h/", "xn--n3h", nullptr},
    {"http://%F0%9F%92%A9/", "xn--ls8h", nullptr},
    // Full-width letters, digits and dots map to ASCII, then IPv4 applies.
    {"http://\uFF27\uFF4F.com/", "go.com", nullptr},
    {"http://\uFF10\uFF38\uFF43\uFF10\uFF0E\uFF10\uFF12\uFF15\uFF10\uFF0E\uFF10\uFF11/", "192.168.0.1", nullptr},
    // The ideographic full stop and its relatives separate labels.
    {"http://www.foo\u3002bar.com/", "www.foo.bar.com", nullptr},
    {"http://a\uFF61b\uFF0Ec/", "a.b.c", nullptr},
    // Soft hyphens are dropped.
    {"http://a\u00ADb/", "ab", nullptr},
    {"http://a%C2%ADb/", "ab", nullptr},
    // Hyphen rules, empty labels and DNS lengths do not fail.
    {"http://-\u2603-.example/", "xn-----fsx.example", nullptr},
    {"http://ab--\u2603/", "xn--ab---8g3b", nullptr},
    {"http://\u2603..example./", "xn--n3h..example.", nullptr},
    {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.\u2603/",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.xn--n3h", nullptr},
    {"http://-x-.example/", "-x-.example", nullptr},
    // Hosts of other schemes are opaque and stay percent-encoded.
    {"sc://\u2603/", "%E2%98%83", nullptr},

    // Refused.
    {"http://\u00AD/", nullptr, "empty host"},
    {"http://%C2%AD/", nullptr, "empty host"},
    {"http://\uFDD0zyx.com/", nullptr, "disallowed code point"},
    {"http://%EF%B7%90zyx.com/", nullptr, "disallowed code point"},
    {"http://\uFFFD/", nullptr, "disallowed code point"},
    {"http://%C3/", nullptr, "disallowed code point"},  // not UTF-8: decoded to U+FFFD
    {"http://a\u200Db/", nullptr, "joiner"},
    {"http://a\u200Cb/", nullptr, "joiner"},
    {"http://\u05D0a.example/", nullptr, "right-to-left"},
    {"http://xn--a.example/", nullptr, "invalid Punycode"},
    {"http://xn--ls8h=/", nullptr, "invalid Punycode"},
    {"http://xn--/", nullptr, "invalid Punycode"},
    {"http://xn--1ug.example/", nullptr, "joiner"},  // a lone zero-width joiner in Punycode
    {"http://1\u0627/", nullptr, "right-to-left"},
    {"http://\u0301a/", nullptr, "combining mark"},
    // Full-width forms of forbidden code points are forbidden too.
    {"http://\uFF05\uFF14\uFF11.com/", nullptr, "forbidden code point '%'"},
    {"http://%EF%BC%85%EF%BC%94%EF%BC%91.com/", nullptr, "forbidden code point '%'"},
    {"http://a\uFF0Fb/", nullptr, "forbidden code point '/'"},
    {"http://\uFF11\uFF12\uFF18.\uFF10.\uFF10.\uFF11\uFF10\uFF10\uFF10/", nullptr, "IPv4"},
};

class InternationalHost : public ::testing::TestWithParam<HostCase> {};

// One test covers both outcomes: success checks the host, that href is ASCII, and that href
// reparses to itself; failure checks the reason substring.
TEST_P(InternationalHost, GoesThroughDomainToAscii) {
    const HostCase& c = GetParam();
    auto url = Url::parse(c.input);
    if (c.host) {
        ASSERT_TRUE(url.ok()) << url.error().message;
        EXPECT_EQ(url->host(), c.host);
        // The serialisation is ASCII and parses to itself.
        for (char ch : url->href()) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << url->href();
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.ok()) << again.error().message;
        EXPECT_EQ(again->href(), url->href());
    } else {
        // As in FailsWithReason, the message stream is evaluated only on an unexpected success, so
        // the dereference happens only when a URL exists.
        ASSERT_FALSE(url.ok()) << "parsed as " << url->href();
        EXPECT_NE(url.error().message.find(c.reason), std::string::npos) << url.error().message;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InternationalHost, ::testing::ValuesIn(kHosts));

// Labels of 300 characters exceed the well-known DNS limits of 63 bytes per label and 253 per
// name. The parse still succeeds and only the middle label changes, which shows the length checks
// are off.
TEST(InternationalHost, ADomainLongerThanDnsAllowsStillParses) {
    std::string label(300, 'a');
    auto url = Url::parse("http://" + label + ".\u2603." + label + "/");
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(url->host(), label + ".xn--n3h." + label);
}

// Parses without a base and reports a failure with the input text and error. Callers use it only
// for inputs that the tables show parse.
Url parse(const char* text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url.ok()) << text << ": " << url.error().message;
    return *url;
}

// The scheme and host are lowercased while the username and password keep their case. The
// non-default port 8443 comes back from both port() and port_or_known_default().
TEST(Url, Components) {
    Url u = parse("HTTPS://User:Pw@Kestrova.Example:8443/a/b?q=1#frag");
    EXPECT_EQ(u.scheme(), "https");
    EXPECT_EQ(u.username(), "User");
    EXPECT_EQ(u.password(), "Pw");
    EXPECT_TRUE(u.has_host());
    EXPECT_EQ(u.host(), "kestrova.example");
    EXPECT_EQ(u.port(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(u.port_or_known_default(), std::optional<std::uint16_t>(8443));
    EXPECT_EQ(u.path(), "/a/b");
    EXPECT_EQ(u.query(), std::optional<std::string_view>("q=1"));
    EXPECT_EQ(u.fragment(), std::optional<std::string_view>("frag"));
    EXPECT_TRUE(u.special());
    EXPECT_FALSE(u.has_opaque_path());
}

// An explicit default port is dropped: port() is nullopt and port_or_known_default() is 443. A
// bare "?" or "#" gives an empty but present query or fragment and stays in href, while a URL
// without them returns nullopt.
TEST(Url, DefaultPortAndEmptyParts) {
    Url u = parse("https://kestrova.example:443/?#");
    EXPECT_EQ(u.href(), "https://kestrova.example/?#");
    EXPECT_EQ(u.port(), std::nullopt);
    EXPECT_EQ(u.port_or_known_default(), std::optional<std::uint16_t>(443));
    EXPECT_EQ(u.query(), std::optional<std::string_view>(""));
    EXPECT_EQ(u.fragment(), std::optional<std::string_view>(""));

    Url v = parse("https://kestrova.example/");
    EXPECT_EQ(v.query(), std::nullopt);
    EXPECT_EQ(v.fragment(), std::nullopt);
}

// The host accessors differ by scheme. mailto and the custom scheme are not special, and only
// mailto has an opaque path. Both mailto and file: return "" from host(), but only file: reports
// has_host, so has_host is the only way to tell an empty host from none.
TEST(Url, NonSpecialAndOpaque) {
    Url mail = parse("mailto:a@b.c");
    EXPECT_FALSE(mail.special());
    EXPECT_FALSE(mail.has_host());
    EXPECT_TRUE(mail.has_opaque_path());
    EXPECT_EQ(mail.host(), "");
    EXPECT_EQ(mail.port_or_known_default(), std::nullopt);

    Url custom = parse("kestrova://localhost/index.html");
    EXPECT_EQ(custom.scheme(), "kestrova");
    EXPECT_EQ(custom.host(), "localhost");
    EXPECT_FALSE(custom.special());
    EXPECT_FALSE(custom.has_opaque_path());

    Url file = parse("file:///tmp/x");
    EXPECT_TRUE(file.special());
    EXPECT_TRUE(file.has_host());
    EXPECT_EQ(file.host(), "");
}

// The origin fills in the scheme's default port, 443, even when the URL names none. Userinfo,
// path, query, fragment and case do not change it, and a blob: wrapping https takes that inner
// origin. wss shares host and port 443 yet differs, because the scheme is part of the origin.
TEST(Origin, TupleOriginsCompareByValue) {
    Origin app = parse("https://kestrova.example/").origin();
    EXPECT_FALSE(app.opaque);
    EXPECT_EQ(app.scheme, "https");
    EXPECT_EQ(app.host, "kestrova.example");
    EXPECT_EQ(app.port, 443);
    EXPECT_EQ(app.serialize(), "https://kestrova.example");

    EXPECT_EQ(app, parse("https://kestrova.example:443/any/path?q#f").origin());
    EXPECT_EQ(app, parse("HTTPS://KESTROVA.EXAMPLE/x").origin());
    EXPECT_EQ(app, parse("https://user:pw@kestrova.example/").origin());
    EXPECT_EQ(app, parse("blob:https://kestrova.example/uuid").origin());
    EXPECT_FALSE(app == parse("http://kestrova.example/").origin());
    EXPECT_FALSE(app == parse("https://kestrova.example:8443/").origin());
    EXPECT_FALSE(app == parse("https://other.example/").origin());
    EXPECT_FALSE(app == parse("wss://kestrova.example/").origin());

    // The default ports per scheme are http 80 and ftp 21. An explicit non-default port, such as
    // ws 8080, is both stored and shown in serialize().
    Origin http = parse("http://h/").origin();
    EXPECT_EQ(http.port, 80);
    Origin ws = parse("ws://h:8080/").origin();
    EXPECT_EQ(ws.port, 8080);
    EXPECT_EQ(ws.serialize(), "ws://h:8080");
    EXPECT_EQ(parse("ftp://h/").origin().port, 21);
}

// Each listed origin, file: included, is opaque and serialises as "null". Yet == is false even
// against itself and against a second origin() of the same Url, so origin equality never matches
// two opaque origins.
TEST(Origin, OpaqueOriginsEqualNothing) {
    for (const char* text : {"about:blank", "data:text/plain,hi", "mailto:a@b.c", "tel:+123", "file:///tmp/x",
                             "kestrova://localhost/index.html", "foo:bar", "blob:foo"}) {
        SCOPED_TRACE(text);
        Url u = parse(text);
        Origin o = u.origin();
        EXPECT_TRUE(o.opaque);
        EXPECT_EQ(o.serialize(), "null");
        EXPECT_FALSE(o == o);
        EXPECT_FALSE(o == u.origin());
        EXPECT_FALSE(o == parse("https://kestrova.example/").origin());
    }
    // An Origin built with no fields set also compares unequal to itself.
    Origin blank{};
    EXPECT_FALSE(blank == blank);
}

// The routing check runs on the bytes of path() after parsing against kApp. Dot segments are
// resolved, and backslashes count as slashes in this special URL, before the check.
// Percent-encoded letters and letter case are left as written, so "/%6Eative/x" and "/Native/x"
// miss the prefix. "/native/.." resolves to "/" and "/native" has no trailing slash, so both miss
// as well.
TEST(Url, RoutingPathChecksAreByteExact) {
    Url base = parse(kApp);
    auto starts_native = [&](const char* input) {
        auto u = Url::parse(input, &base);
        EXPECT_TRUE(u.ok()) << input;
        return u->path().starts_with("/native/");
    };
    EXPECT_TRUE(starts_native("/native/x"));
    EXPECT_TRUE(starts_native("/a/../native/x"));
    EXPECT_TRUE(starts_native("/native/./x"));
    EXPECT_TRUE(starts_native("https://KESTROVA.example:443/native/x"));
    EXPECT_TRUE(starts_native("\\native\\x"));
    EXPECT_FALSE(starts_native("/%6Eative/x"));
    EXPECT_FALSE(starts_native("/Native/x"));
    EXPECT_FALSE(starts_native("/native"));
    EXPECT_FALSE(starts_native("/native/.."));
}

// An explicit default port and an uppercase scheme give the same href, so the two URLs are equal.
// An empty fragment "#" stays in href, so it differs from a URL with no fragment.
TEST(Url, EqualityIsBySerialisation) {
    EXPECT_EQ(parse("https://kestrova.example:443/"), parse("HTTPS://kestrova.example"));
    EXPECT_FALSE(parse("https://kestrova.example/") == parse("https://kestrova.example/#"));
}

}  // namespace
