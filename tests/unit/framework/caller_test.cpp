// Who a page-command call is taken to come from, and which navigations may
// reach a built-in page.
#include <gtest/gtest.h>

#include "framework/pages/caller.hpp"

namespace {

using framework::Caller;
using Kind = Caller::Kind;

const std::string offline = "kestrova://localhost/index.html";
const std::string toast = "kestrova://localhost/meeting-toast.html";
const std::string service = "https://kestrova.example/";

// A call judged from the two addresses alone: its kind, and for a caller
// that is not refused, its serialised origin (remote only) and the address
// it is taken to have.
struct Judged {
    Kind kind = Kind::refused;
    std::string origin;
    std::string page_url;
};
Judged judge(std::string_view document, const std::string& committed) {
    std::optional<framework::Url> parsed;
    auto page = framework::committed_page(committed);
    Caller caller = framework::identify_caller(document, *page, parsed);
    switch (caller.kind) {
        case Kind::local: return {Kind::local, "", caller.url ? caller.url->href() : std::string(document)};
        case Kind::remote: return {Kind::remote, caller.url->origin().serialize(), caller.url->href()};
        case Kind::refused: break;
    }
    return {};
}

TEST(IdentifyCaller, BothTheCallingDocumentAndTheCommittedPageMustAgree) {
    struct Case {
        const char* what;
        std::string document, committed;
        Kind kind;
        std::string origin;  // serialised, for remote callers
    } cases[] = {
        {"a built-in page", offline, offline, Kind::local, ""},
        {"one built-in page while another is committed", toast, offline, Kind::local, ""},
        {"a built-in page of another host", "kestrova://other/x", offline, Kind::local, ""},
        {"the scheme in capitals", "KESTROVA://localhost/index.html", offline, Kind::local, ""},
        {"a service page", service + "dashboard?x=1#y", service, Kind::remote, "https://kestrova.example"},
        {"the default port written out", "https://kestrova.example:443/a", service, Kind::remote,
         "https://kestrova.example"},
        {"a page of another port", "http://127.0.0.1:8080/p", "http://127.0.0.1:8080/", Kind::remote,
         "http://127.0.0.1:8080"},
        // The web view has already committed to a built-in page while the old
        // page still runs and calls: the window's address would pass for local.
        {"a remote page still running after a built-in page committed", service, offline, Kind::refused, ""},
        // The app asked for a built-in page, but the web view still shows the
        // remote page: the call is that page's, never local.
        {"a built-in document under a remote committed page", offline, service, Kind::refused, ""},
        {"two origins", "https://evil.example/", service, Kind::refused, ""},
        {"same host, another scheme", "http://kestrova.example/", service, Kind::refused, ""},
        {"same host, another port", "https://kestrova.example:8443/", service, Kind::refused, ""},
        {"an opaque origin on both sides", "data:text/html,x", "data:text/html,x", Kind::refused, ""},
        {"the blank page", "about:blank", "about:blank", Kind::refused, ""},
        {"a file", "file:///tmp/a.html", "file:///tmp/a.html", Kind::refused, ""},
        {"no document address", "", service, Kind::refused, ""},
        {"nothing committed yet", service, "", Kind::refused, ""},
        {"an address that does not parse", "https://exa mple/", "https://exa mple/", Kind::refused, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Judged caller = judge(c.document, c.committed);
        EXPECT_EQ(caller.kind, c.kind);
        if (c.kind == Kind::remote) {
            EXPECT_EQ(caller.origin, c.origin);
        }
        EXPECT_EQ(caller.page_url.empty(), c.kind == Kind::refused);
    }
}

TEST(IdentifyCaller, TheCallersAddressIsTheCallingDocuments) {
    EXPECT_EQ(judge(toast, offline).page_url, toast);
    EXPECT_EQ(judge(service + "a/../b", service).page_url, service + "b");
}

TEST(IsBuiltInAddress, OnlyTheSchemeCountsAsAUrlParserReadsIt) {
    struct Case {
        std::string address;
        bool built_in;
    } cases[] = {
        {offline, true},
        {"kestrova:", true},
        {"Kestrova://localhost/", true},
        {" \x01kestrova://localhost/", true},
        {"kest\trova://localhost/", true},
        {"kestrova://exa mple/", true},  // no URL, but the engine may still ask for it
        {"kestrovax://localhost/", false},
        {"https://kestrova/", false},
        {"kestrova", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(framework::is_built_in_address(c.address), c.built_in) << c.address;
}

TEST(MayNavigate, RemotePagesCannotReachBuiltInPages) {
    struct Case {
        const char* what;
        std::string target, committed;
        bool redirect, by_program, allowed;
    } cases[] = {
        {"the program shows the offline page over a service page", offline, service, false, true, true},
        {"the program's first load of a built-in page", toast, "", false, true, true},
        {"a service page sends the window to a built-in page", offline, service, false, false, false},
        {"a page of another scheme", offline, "data:text/html,x", false, false, false},
        {"a navigation before anything committed", offline, "", false, false, false},
        {"a built-in page goes to another", toast, offline, false, false, true},
        {"a built-in page reloads", offline, offline, false, false, true},
        {"a redirect to a built-in page", offline, offline, true, false, false},
        {"a redirect to a built-in page the program asked for", offline, service, true, true, false},
        {"the scheme in capitals", "KESTROVA://localhost/", service, false, false, false},
        {"the offline page's Try again", service, offline, false, false, true},
        {"a service page goes elsewhere", "https://other.example/", service, false, false, true},
        {"a redirect elsewhere", "https://other.example/", service, true, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(framework::may_navigate(c.target, c.committed, c.redirect, c.by_program), c.allowed) << c.what;
}

}  // namespace
