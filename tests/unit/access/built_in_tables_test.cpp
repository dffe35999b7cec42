// The permission tables and resolved access tables that the product's build
// compiles in, as run_inner builds them.
#include <gtest/gtest.h>

#include <set>

#include "framework/pages/access.hpp"
#include "lib/pages.hpp"
#include "lib/internal.hpp"

namespace {

using namespace framework::access;

// This function-local static builds the context on the first call from the compiled-in page
// source. Every test in this file shares it, so the tables are resolved only once per binary.
const framework::Context& context() {
    static const framework::Context c = kestrova::run_inner(kestrova::builtin_page_source());
    return c;
}
const Authority& authority() { return context().authority; }

// Expands a permission or group reference and flattens the allow lists of its permissions into
// "table:command" keys, in expansion order. A failed expansion is reported as a test failure and
// yields an empty list, so the callers' own checks then fail instead of reading a bad result.
std::vector<std::string> commands_of(std::string_view reference) {
    auto expanded = expand(authority().tables, reference);
    EXPECT_TRUE(expanded.ok()) << reference;
    std::vector<std::string> out;
    if (!expanded.ok()) return out;
    for (const auto& e : *expanded)
        for (const auto& c : e.permission->allow) out.push_back(command_key(e.table->key, c));
    return out;
}

// Takes the part before the first colon: "core.windows:title" gives "core.windows". A key without
// a colon comes back whole, because npos makes substr take everything.
std::string component_of(const std::string& key) { return key.substr(0, key.find(':')); }

// The tables are iterated in key order, so the sizes are permission counts in that order and the
// first key must be the core table. Every table has a default group and no other groups, and the
// whole set must pass check_tables.
TEST(PermissionTables, FourteenTablesWith357PermissionsInKeyOrder) {
    std::vector<std::pair<std::string, std::size_t>> seen;
    std::size_t total = 0;
    for (const auto& [key, table] : authority().tables) {
        seen.emplace_back(key, table.permissions.size());
        total += table.permissions.size();
        EXPECT_TRUE(table.default_group.has_value()) << key;
        EXPECT_TRUE(table.groups.empty()) << key;
    }
    std::vector<std::size_t> sizes;
    for (const auto& [key, n] : seen) sizes.push_back(n);
    // These fourteen counts sum to the total below: 0+32+8+10+44+16+2+24+36+158+10+2+7+8 = 357.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 32, 8, 10, 44, 16, 2, 24, 36, 158, 10, 2, 7, 8}));
    EXPECT_EQ(total, 357u);
    EXPECT_EQ(seen.front().first, std::string(core_table));
    EXPECT_TRUE(check_tables(authority().tables).ok());
}

// Each command name becomes a permission id by turning underscores into hyphens, so show_message
// gives allow-show-message and deny-show-message. at() throws if either is missing, which fails
// the test. Each of the two must name just that one command and carry neither the opposite list
// nor a scope.
TEST(PermissionTables, EveryCommandHasAnAllowingAndARefusingPermission) {
    for (const auto& [key, table] : authority().tables) {
        for (const auto& command : table.commands) {
            std::string id = command;
            for (auto& c : id) if (c == '_') c = '-';
            const auto& allow = table.permissions.at("allow-" + id);
            const auto& deny = table.permissions.at("deny-" + id);
            EXPECT_EQ(allow.allow, std::vector<std::string>{command});
            EXPECT_TRUE(allow.deny.empty() && !allow.scope);
            EXPECT_EQ(deny.deny, std::vector<std::string>{command});
            EXPECT_TRUE(deny.allow.empty() && !deny.scope);
        }
    }
}

// Here the tables fall outside that one-command pair rule. The dialogs table has extra message-box
// pairs, the launcher has a scope-only permission, core holds no permissions, and the updater's
// default group is checked as well.
TEST(PermissionTables, TheThreeExceptions) {
    const auto& dialogs = authority().tables.at("dialogs");
    for (const char* id : {"allow-yes-no", "allow-ok-cancel"})
        EXPECT_EQ(dialogs.permissions.at(id).allow, std::vector<std::string>{"show_message"}) << id;
    for (const char* id : {"deny-yes-no", "deny-ok-cancel"})
        EXPECT_EQ(dialogs.permissions.at(id).deny, std::vector<std::string>{"show_message"}) << id;
    // Expansion keeps member order, so dialogs:default yields show_message before the two file
    // choosers.
    EXPECT_EQ(commands_of("dialogs:default"),
              (std::vector<std::string>{"dialogs:show_message", "dialogs:choose_save_file", "dialogs:choose_open_file"}));

    // url-scope grants no command by itself; it only adds URL patterns, and it must be the last
    // member of the launcher's default group.
    const auto& scope = authority().tables.at("launcher").permissions.at("url-scope");
    EXPECT_TRUE(scope.allow.empty() && scope.deny.empty());
    ASSERT_TRUE(scope.scope);
    EXPECT_EQ(scope.scope->allow, (std::vector<nlohmann::json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}},
                                                                 {{"url", "http://*"}}, {{"url", "https://*"}}}));
    EXPECT_TRUE(scope.scope->deny.empty());
    EXPECT_EQ(authority().tables.at("launcher").default_group->members.back(), "url-scope");

    EXPECT_TRUE(authority().tables.at("core").permissions.empty());
    EXPECT_EQ(commands_of("updater:default"), (std::vector<std::string>{"updater:check", "updater:download",
                                                                         "updater:install",
                                                                         "updater:download_and_install"}));
}

// per_component groups consecutive keys by component, so the expected list also checks that each
// component's commands come together and in this order. The counts add up as 8+4+28+4+8+5+1+22+12
// = 92, and the set size rules out duplicates.
TEST(CoreDefaultGroup, Holds92CommandsOfTheNineCoreComponents) {
    auto commands = commands_of("core:default");
    EXPECT_EQ(commands.size(), 92u);
    EXPECT_EQ(std::set<std::string>(commands.begin(), commands.end()).size(), 92u);
    std::vector<std::pair<std::string, int>> per_component;
    for (const auto& key : commands) {
        if (per_component.empty() || per_component.back().first != component_of(key))
            per_component.emplace_back(component_of(key), 0);
        ++per_component.back().second;
    }
    EXPECT_EQ(per_component, (std::vector<std::pair<std::string, int>>{
                                 {"core.paths", 8}, {"core.events", 4}, {"core.windows", 28}, {"core.webviews", 4},
                                 {"core.application", 8}, {"core.images", 5}, {"core.resources", 1},
                                 {"core.menus", 22}, {"core.tray", 12}}));
}

TEST(CoreDefaultGroup, LeavesOutComponentsPrintAndEveryCommandThatActsOnAWindow) {
    auto list = commands_of("core:default");
    std::set<std::string> commands(list.begin(), list.end());
    for (const auto& key : commands) {
        for (const char* component : {"dialogs", "launcher", "updater", "journal"})
            EXPECT_NE(component_of(key), component) << key;
    }
    EXPECT_FALSE(commands.count("core.webviews:print"));
    // For three core tables, this counts the commands that the default group does not grant. Each
    // counter is reached through the pointer paired with its table name.
    std::size_t webviews_left_out = 0, windows_left_out = 0, application_left_out = 0;
    for (const auto& [table, count] : {std::pair{"core.webviews", &webviews_left_out},
                                       std::pair{"core.windows", &windows_left_out},
                                       std::pair{"core.application", &application_left_out}})
        for (const auto& c : authority().tables.at(table).commands)
            if (!commands.count(command_key(table, c))) ++*count;
    EXPECT_EQ(webviews_left_out, 14u);  // print and 13 others
    EXPECT_EQ(windows_left_out, 51u);
    EXPECT_EQ(application_left_out, 8u);
    // These keys must be left out of the default group, while the query keys after them must be in
    // it.
    for (const char* acting : {"core.windows:close", "core.windows:set_title", "core.windows:create",
                               "core.windows:set_fullscreen", "core.windows:request_user_attention",
                               "core.webviews:create_webview_window", "core.application:exit"})
        EXPECT_FALSE(commands.count(acting)) << acting;
    for (const char* query : {"core.windows:title", "core.windows:cursor_position", "core.windows:primary_monitor",
                              "core.windows:toggle_maximize", "core.application:app_version"})
        EXPECT_TRUE(commands.count(query)) << query;
}

// Each resolved key needs at least one grant, and every grant names exactly one window and no web
// view. The 194 local and 3 remote grants make the 197. There are no denials, no global scopes and
// no own-command flag, and exactly one scope, with id 1.
TEST(ResolvedTables, HoldOneHundredAndOneKeysWith197Grants) {
    const auto& r = authority().resolved;
    std::size_t grants = 0, local = 0, remote = 0;
    for (const auto& [key, list] : r.commands) {
        EXPECT_FALSE(list.empty()) << key;
        for (const auto& g : list) {
            ++grants;
            (g.local ? local : remote) += 1;
            EXPECT_TRUE(g.webviews.empty()) << key;
            EXPECT_EQ(g.windows.size(), 1u) << key;
        }
    }
    EXPECT_EQ(r.commands.size(), 101u);
    EXPECT_EQ(grants, 197u);
    EXPECT_EQ(local, 194u);
    EXPECT_EQ(remote, 3u);
    EXPECT_TRUE(r.denied.empty());
    EXPECT_TRUE(r.global_scopes.empty());
    EXPECT_FALSE(r.own_commands);
    ASSERT_EQ(r.scopes.size(), 1u);
    // The one resolved scope holds three of the four url-scope patterns, in the order given here,
    // and no deny list.
    EXPECT_EQ(r.scopes.at(1), (Scope{{{{"url", "https://*"}}, {{"url", "mailto:*"}}, {{"url", "tel:*"}}}, {}}));
}

TEST(ResolvedTables, GrantsStandInRuleOrderLocalBeforeRemote) {
    // The remote URL is the service origin setting of this build.
    const std::string origin = "https://kestrova.example";
    Grant local_main{std::nullopt, {"main"}, {}, true, ""};
    Grant local_toast{std::nullopt, {"meeting-toast"}, {}, true, ""};
    Grant remote_main{std::nullopt, {"main"}, {}, false, origin};
    // scoped copies a grant and sets scope_id to 1, the id of the only resolved scope.
    auto scoped = [](Grant g) {
        g.scope_id = 1;
        return g;
    };
    const auto& table = authority().resolved.commands;
    // The expected list has two identical local grants for main followed by the remote one.
    // Duplicates are kept and order matters.
    EXPECT_EQ(table.at("dialogs:show_message"), (std::vector<Grant>{local_main, local_main, remote_main}));
    EXPECT_EQ(table.at("core.webviews:print"), (std::vector<Grant>{local_main, remote_main}));
    EXPECT_EQ(table.at("launcher:open_url"), (std::vector<Grant>{scoped(local_main), scoped(remote_main)}));
    for (const char* key : {"dialogs:choose_open_file", "dialogs:choose_save_file", "updater:check",
                            "updater:download", "updater:install", "updater:download_and_install"})
        EXPECT_EQ(table.at(key), std::vector<Grant>{local_main}) << key;
    // Every command of the core default group is granted locally to main and to meeting-toast, and
    // to no remote caller.
    for (const auto& key : commands_of("core:default"))
        EXPECT_EQ(table.at(key), (std::vector<Grant>{local_main, local_toast})) << key;
    // The program's own command and reveal_in_file_manager have no resolved entry at all.
    EXPECT_FALSE(table.count("meeting_toast_action"));
    EXPECT_FALSE(table.count("launcher:reveal_in_file_manager"));
}

}  // namespace
