// Label patterns, remote URL patterns and the open-URL scope.
#include <gtest/gtest.h>

#include "framework/pages/access.hpp"

namespace {

using namespace framework;
using namespace framework::access;

// The table fixes the matching rules. A pattern must cover the whole label, and bytes compare
// case-sensitively. "*" matches any run of bytes, including an empty one and runs holding "/". "?"
// matches exactly one byte. A class is negated by "!" or "^" and may hold ranges, and a "]" placed
// first in a class is a member of it.
TEST(LabelPattern, MatchesTheWholeLabelShellStyleAndCaseSensitive) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    } cases[] = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "main2", false},
        {"main", "xmain", false},
        {"main", "", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"meeting-*", "meeting-toast", true},
        {"meeting-*", "meeting", false},
        {"*-toast", "meeting-toast", true},
        {"m*n", "main", true},
        {"m*n", "mainx", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXcYb", false},
        {"?", "a", true},
        {"?", "", false},
        {"?", "ab", false},
        {"w?n", "win", true},
        {"w[aeiou]n", "win", true},
        {"w[aeiou]n", "wxn", false},
        {"w[!aeiou]n", "wxn", true},
        {"w[^aeiou]n", "win", false},
        {"w[a-z]n", "wqn", true},
        {"w[a-z]n", "wQn", false},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        // A backslash in a class takes the next byte literally: "\]" does
        // not close the class, "\-" makes no range.
        {"[\\]]", "]", true},
        {"[\\]]", "\\", false},
        {"[a\\]]x", "]x", true},
        {"[a\\-z]", "-", true},
        {"[a\\-z]", "z", true},
        {"[a\\-z]", "b", false},
        {"[+-\\-]", ",", true},  // an escaped upper bound of a range
        {"[+-\\-]", "-", true},
        {"[+-\\-]", ".", false},
        {"\\*", "*", true},
        {"\\*", "x", false},
        {"a\\?", "a?", true},
        {"*/*", "a/b", true},
    };
    // Each pattern must parse before it is matched. ASSERT stops at the first one that does not,
    // so a parse failure is never reported as a wrong match.
    for (const auto& c : cases) {
        auto pattern = parse_label_pattern(c.pattern);
        ASSERT_TRUE(pattern.ok()) << c.pattern;
        EXPECT_EQ(matches(*pattern, c.label), c.match) << c.pattern << " vs " << c.label;
    }
}

TEST(LabelPattern, RefusesPatternsThatDoNotParse) {
    // Each text fails for its own reason. "[", "main[", "[abc" and "[!" leave a class open. In
    // "[]" the leading "]" is a member, so the class never closes. "trailing\\" ends in a lone
    // backslash. In "[a\\]" the escaped "]" leaves the class open.
    for (const char* bad : {"[", "main[", "[abc", "[!", "[]", "trailing\\", "[a\\]"}) {
        auto pattern = parse_label_pattern(bad);
        EXPECT_FALSE(pattern.ok()) << bad;
        if (!pattern.ok()) {
            // The error message must quote the refused pattern text.
            EXPECT_NE(pattern.error().message.find(bad), std::string::npos);
        }
    }
}

// With a bare origin, the scheme, host and effective port must all agree, while any path, query or
// fragment is admitted. Port 443 counts as the https default, but 8443 does not. A URL carrying
// user info never matches. The host must be equal, so a subdomain or a longer host that merely
// begins with it fails.
TEST(RemoteUrlPattern, AnOriginAdmitsEveryPageOfThatOriginAndNoOther) {
    auto pattern = parse_remote_url_pattern("https://kestrova.example");
    ASSERT_TRUE(pattern.ok());
    // source keeps the pattern text exactly as it was given.
    EXPECT_EQ(pattern->source, "https://kestrova.example");
    struct Case {
        const char* url;
        bool match;
    } cases[] = {
        {"https://kestrova.example", true},
        {"https://kestrova.example/", true},
        {"https://kestrova.example/dashboard", true},
        {"https://kestrova.example/a/b?x=1&y=2", true},
        {"https://kestrova.example/#fragment", true},
        {"https://kestrova.example/p?q#f", true},
        {"https://KESTROVA.example/", true},  // hosts are case-insensitive; the parser lower-cases them
        {"https://kestrova.example:443/", true},
        {"https://kestrova.example:8443/", false},
        {"https://user@kestrova.example/", false},
        {"https://user:pw@kestrova.example/", false},
        {"http://kestrova.example/", false},
        {"wss://kestrova.example/", false},
        {"https://evil.example/", false},
        {"https://kestrova.example.evil.example/", false},
        {"https://sub.kestrova.example/", false},
        {"kestrova://localhost/index.html", false},
        {"about:blank", false},
    };
    // Every URL here must parse, so a parse failure stops the test instead of counting as a
    // non-match.
    for (const auto& c : cases) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url.ok()) << c.url;
        EXPECT_EQ(matches(*pattern, *url), c.match) << c.url;
    }
}

TEST(RemoteUrlPattern, APathQueryOrFragmentGivenIsMatchedAsAPattern) {
    auto pattern = parse_remote_url_pattern("https://kestrova.example/app/*?mode=*");
    ASSERT_TRUE(pattern.ok());
    // The lambda dereferences the parse result without checking it, so every URL passed to it must
    // be valid.
    auto check = [&](const char* url) { return matches(*pattern, *Url::parse(url)); };
    EXPECT_TRUE(check("https://kestrova.example/app/x?mode=1"));
    EXPECT_TRUE(check("https://kestrova.example/app/x/y?mode=1#any"));
    EXPECT_FALSE(check("https://kestrova.example/app/x"));
    EXPECT_FALSE(check("https://kestrova.example/other?mode=1"));
}

// The fragment is stored without its "#". A URL with no fragment is compared as an empty one,
// which "view-*" rejects, just as it rejects a bare "#".
TEST(RemoteUrlPattern, AFragmentGivenMustMatchTheFragment) {
    auto pattern = parse_remote_url_pattern("https://kestrova.example/app#view-*");
    ASSERT_TRUE(pattern.ok());
    ASSERT_TRUE(pattern->fragment.has_value());
    EXPECT_EQ(*pattern->fragment, "view-*");
    struct Case {
        const char* url;
        bool match;
    } cases[] = {
        {"https://kestrova.example/app#view-1", true},
        {"https://kestrova.example/app?q=1#view-", true},
        {"https://kestrova.example/app#other", false},
        {"https://kestrova.example/app#", false},
        {"https://kestrova.example/app", false},  // no fragment: matched as an empty one
        {"https://kestrova.example/other#view-1", false},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url.ok()) << c.url;
        EXPECT_EQ(matches(*pattern, *url), c.match) << c.url;
    }
}

// Refused texts are: a space in the host, empty or non-URL text, a scheme with no host, an
// unclosed IPv6 bracket, user info, and an unclosed "[" in the path, query or fragment.
TEST(RemoteUrlPattern, RefusesTextsThatAreNotUsableOrigins) {
    for (const char* bad : {"https://kestrova .example", "", "not a url", "mailto:x@example.com", "https://[::1",
                            "https://user@kestrova.example", "https://kestrova.example/[x",
                            "https://kestrova.example/?[x", "https://kestrova.example/#[x"}) {
        EXPECT_FALSE(parse_remote_url_pattern(bad).ok()) << bad;
    }
}

TEST(OpenUrlScope, AdmitsHttpsMailAndPhoneLinksOnly) {
    Scope scope{{{{"url", "https://*"}}, {{"url", "mailto:*"}}, {{"url", "tel:*"}}}, {}};
    std::vector<const Scope*> scopes{&scope};
    struct Case {
        const char* url;
        bool open;
    } cases[] = {
        {"https://example.com/", true},
        {"https://example.com/a/b?c#d", true},
        {"https://", true},
        {"mailto:someone@example.com", true},
        {"tel:+15551234", true},
        {"http://example.com/", false},
        {"sms:+15551234", false},
        {"https:example.com", false},
        {"HTTPS://example.com/", false},
        {"Mailto:someone@example.com", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {" https://example.com/", false},
        {"", false},
    };
    // scopes_admit_url is given the list of scopes to consult, here a single one.
    for (const auto& c : cases) EXPECT_EQ(scopes_admit_url(scopes, c.url), c.open) << c.url;
}

// A deny entry in any consulted scope overrides an allow entry from another scope. An empty scope
// list admits nothing.
TEST(OpenUrlScope, ADeniedPatternWinsAndNoScopeAdmitsNothing) {
    Scope allow{{{{"url", "https://*"}}}, {}};
    Scope deny{{}, {{{"url", "https://blocked.example/*"}}}};
    EXPECT_TRUE(scopes_admit_url({&allow, &deny}, "https://fine.example/"));
    EXPECT_FALSE(scopes_admit_url({&allow, &deny}, "https://blocked.example/x"));
    EXPECT_FALSE(scopes_admit_url({}, "https://fine.example/"));
    // Allow entries that are not objects, whose "url" is not a string, or that use another key
    // admit nothing.
    Scope odd{{nlohmann::json("https://*"), {{"url", 5}}, {{"other", "https://*"}}}, {}};
    EXPECT_FALSE(scopes_admit_url({&odd}, "https://fine.example/"));
}

}  // namespace
