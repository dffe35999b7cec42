// The access decision over the compiled-in tables: who may call what.
#include <gtest/gtest.h>

#include "framework/pages/access.hpp"
#include "framework/pages/page_scheme.hpp"
#include "lib/pages.hpp"
#include "lib/internal.hpp"

namespace {

using namespace framework;
using namespace framework::access;

// The whole context lives in the static, built on the first call, so the returned authority
// reference stays valid for every test.
const Authority& authority() {
    static const Context c = kestrova::run_inner(kestrova::builtin_page_source());
    return c.authority;
}

// These are the three page addresses used below: the built-in main page, the built-in toast page,
// and the service origin that the remote grants name.
constexpr const char* offline = "kestrova://localhost/index.html";
constexpr const char* toast = "kestrova://localhost/meeting-toast.html";
constexpr const char* service = "https://kestrova.example/";

// These are the four results a row can expect; allowed_scoped means allowed with exactly the one
// resolved scope attached.
enum class Out { refused, own, allowed, allowed_scoped };

// Parses the page and builds a Caller whose web view label defaults to the window label and whose
// built-in flag comes from is_built_in_page. A page that fails to parse fails the test and is
// passed on as null and not built-in. A refusal must carry no scopes, and an allowed decision with
// scopes must point, by address, at resolved scope 1.
Out decide_for(const char* page, const char* window, const char* command, const char* webview = nullptr) {
    auto url = Url::parse(page);
    EXPECT_TRUE(url.ok()) << page;
    Caller caller{window, webview ? webview : window, url.ok() && is_built_in_page(*url), url.ok() ? &*url : nullptr};
    Decision d = decide(authority(), command, caller);
    switch (d.verdict) {
        case Verdict::refused:
            EXPECT_TRUE(d.scopes.empty());
            return Out::refused;
        case Verdict::own_command:
            return Out::own;
        case Verdict::allowed:
            if (d.scopes.empty()) return Out::allowed;
            EXPECT_EQ(d.scopes.size(), 1u) << command;
            EXPECT_EQ(d.scopes[0], &authority().resolved.scopes.at(1)) << command;
            return Out::allowed_scoped;
    }
    // This line is reached only if the verdict is none of the three values handled above.
    return Out::refused;
}

struct Row {
    const char* page;
    const char* window;
    const char* command;
    Out out;
};

TEST(AccessDecision, WhatEachPageMayCall) {
    // The service rows show that path, query and fragment do not matter, while a different host,
    // port, user part or scheme, or a blank or data page, matches no grant. Command keys must
    // match exactly, including case and trailing spaces. An empty key from a built-in page is
    // passed on as the program's own command.
    const Row rows[] = {
        // The offline page in "main": the core default group, the message box
        // and file dialogs, the updater, print, open URL within scope, the
        // program's own command.
        {offline, "main", "core.windows:title", Out::allowed},
        {offline, "main", "core.windows:cursor_position", Out::allowed},
        {offline, "main", "core.paths:join", Out::allowed},
        {offline, "main", "core.tray:create", Out::allowed},
        {offline, "main", "dialogs:show_message", Out::allowed},
        {offline, "main", "dialogs:choose_open_file", Out::allowed},
        {offline, "main", "dialogs:choose_save_file", Out::allowed},
        {offline, "main", "updater:check", Out::allowed},
        {offline, "main", "updater:download_and_install", Out::allowed},
        {offline, "main", "core.webviews:print", Out::allowed},
        {offline, "main", "launcher:open_url", Out::allowed_scoped},
        {offline, "main", "meeting_toast_action", Out::own},
        {offline, "main", "core.windows:close", Out::refused},
        {offline, "main", "launcher:reveal_in_file_manager", Out::refused},
        {offline, "main", "launcher:open_path", Out::refused},
        {offline, "main", "journal:write_record", Out::refused},

        // A service page in "main": message box, print, open URL within scope.
        {service, "main", "dialogs:show_message", Out::allowed},
        {service, "main", "core.webviews:print", Out::allowed},
        {service, "main", "launcher:open_url", Out::allowed_scoped},
        {service, "main", "meeting_toast_action", Out::refused},
        {service, "main", "dialogs:choose_open_file", Out::refused},
        {service, "main", "dialogs:choose_save_file", Out::refused},
        {service, "main", "updater:check", Out::refused},
        {service, "main", "core.windows:title", Out::refused},
        {service, "main", "core.events:emit", Out::refused},
        {service, "main", "launcher:reveal_in_file_manager", Out::refused},
        {service, "main", "core.webviews:create_webview_window", Out::refused},
        {"https://kestrova.example/dashboard?newMeeting=1&from=Zoom#top", "main", "dialogs:show_message", Out::allowed},
        {"https://kestrova.example/a/b/c", "main", "launcher:open_url", Out::allowed_scoped},
        {"https://kestrova.example", "main", "core.webviews:print", Out::allowed},

        // The meeting toast in "meeting-toast": the core default group and
        // the program's own command.
        {toast, "meeting-toast", "core.windows:title", Out::allowed},
        {toast, "meeting-toast", "core.application:app_name", Out::allowed},
        {toast, "meeting-toast", "meeting_toast_action", Out::own},
        {toast, "meeting-toast", "updater:check", Out::refused},
        {toast, "meeting-toast", "dialogs:choose_save_file", Out::refused},
        {toast, "meeting-toast", "dialogs:show_message", Out::refused},
        {toast, "meeting-toast", "core.webviews:print", Out::refused},
        {toast, "meeting-toast", "launcher:open_url", Out::refused},

        // A built-in page in any other window: the program's own command only.
        {offline, "settings", "meeting_toast_action", Out::own},
        {offline, "settings", "core.windows:title", Out::refused},
        {offline, "settings", "dialogs:show_message", Out::refused},
        {toast, "Main", "core.windows:title", Out::refused},

        // A service page in any other window, and pages of any other origin.
        {service, "meeting-toast", "dialogs:show_message", Out::refused},
        {service, "meeting-toast", "core.windows:title", Out::refused},
        {service, "settings", "launcher:open_url", Out::refused},
        {"https://evil.example/", "main", "dialogs:show_message", Out::refused},
        {"https://evil.example/", "main", "meeting_toast_action", Out::refused},
        {"https://kestrova.example.evil.example/", "main", "core.webviews:print", Out::refused},
        {"https://kestrova.example:444/", "main", "dialogs:show_message", Out::refused},
        {"https://user@kestrova.example/", "main", "dialogs:show_message", Out::refused},
        {"http://kestrova.example/", "main", "dialogs:show_message", Out::refused},
        {"http://127.0.0.1:8000/", "main", "launcher:open_url", Out::refused},
        {"about:blank", "main", "dialogs:show_message", Out::refused},
        {"about:blank", "main", "meeting_toast_action", Out::refused},
        {"data:text/html,x", "main", "core.webviews:print", Out::refused},

        // Commands the table does not hold, and misspelt ones.
        {offline, "main", "dialogs:show_messages", Out::refused},
        {offline, "main", "Dialogs:show_message", Out::refused},
        {offline, "main", "dialogs:", Out::refused},
        {offline, "main", ":show_message", Out::refused},
        {offline, "main", "core.windows:Title", Out::refused},
        {service, "main", "dialogs:show_message ", Out::refused},
        {service, "main", "launcher:open_urls", Out::refused},
        {service, "main", "", Out::refused},
        {offline, "main", "", Out::own},  // no component: left to the program's handler, which knows no such command
    };
    // Each row runs through decide_for, and a failing row is reported with its page, window and
    // command.
    for (const auto& r : rows)
        EXPECT_EQ(decide_for(r.page, r.window, r.command), r.out)
            << r.page << " in " << r.window << " calls " << r.command;
}

// decide_for's fourth argument sets the web view label apart from the window label. Grants match
// on the window, which is "other" here.
TEST(AccessDecision, WebViewLabelsDoNotStandInForWindowLabels) {
    // No grant names a web view: a web view labelled "main" in another window gets nothing.
    EXPECT_EQ(decide_for(offline, "other", "core.windows:title", "main"), Out::refused);
    EXPECT_EQ(decide_for(service, "other", "dialogs:show_message", "main"), Out::refused);
}

// Without a page the caller is neither built-in nor at the service origin, so no remote grant
// matches and even the program's own command is refused.
TEST(AccessDecision, ARemoteCallerWithoutAPageMatchesNoRemoteGrant) {
    Caller caller{"main", "main", false, nullptr};
    EXPECT_EQ(decide(authority(), "dialogs:show_message", caller).verdict, Verdict::refused);
    EXPECT_EQ(decide(authority(), "meeting_toast_action", caller).verdict, Verdict::refused);
}

// Even with two matching local grants the result is a single allowed verdict, and because neither
// grant has a scope the list stays empty.
TEST(AccessDecision, TheMessageCommandIsAllowedThroughEitherLocalGrant) {
    // Two local "main" grants match the offline page; neither carries a scope.
    auto url = Url::parse(offline);
    Decision d = decide(authority(), "dialogs:show_message", Caller{"main", "main", true, &*url});
    EXPECT_EQ(d.verdict, Verdict::allowed);
    EXPECT_TRUE(d.scopes.empty());
}

TEST(AccessDecision, ADeniedGrantWinsOverAnAllowingOne) {
    ResolvedTables tables;
    // This authority is built by hand: the allow covers every window through "*", and the denial
    // names only a window called elsewhere. The caller sits in main, yet both decisions must come
    // out refused.
    tables.commands["dialogs:show_message"] = {Grant{std::nullopt, {"*"}, {}, true, ""}};
    tables.denied["dialogs:show_message"] = {Grant{std::nullopt, {"elsewhere"}, {}, true, ""}};
    // build_authority takes permission tables, empty here, and these resolved tables. The ASSERT
    // stops the test if they fail to build.
    auto built = build_authority({}, tables);
    ASSERT_TRUE(built.ok());
    auto url = Url::parse(offline);
    // The denied table is matched by context alone.
    EXPECT_EQ(decide(*built, "dialogs:show_message", Caller{"main", "main", true, &*url}).verdict, Verdict::refused);
    // For a remote caller the only allow grant is local, so it is refused whatever the denial
    // does.
    auto remote = Url::parse(service);
    EXPECT_EQ(decide(*built, "dialogs:show_message", Caller{"main", "main", false, &*remote}).verdict,
              Verdict::refused);  // no remote grant
}

}  // namespace
