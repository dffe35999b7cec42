// Expansion of permission references and resolution of rules, on small tables.
#include <gtest/gtest.h>

#include "framework/pages/access.hpp"

namespace {

using namespace framework::access;

// For each command this builds an "allow-" and a "deny-" permission. The id swaps "_" for "-", so
// "two_words" gives "allow-two-words", while the command list and the permission keep the original
// name. The default group lists the given member ids.
PermissionTable component(std::string key, std::vector<std::string> commands, std::vector<std::string> defaults) {
    PermissionTable t;
    t.key = key;
    t.commands = commands;
    for (const auto& c : commands) {
        std::string id = c;
        for (auto& ch : id) if (ch == '_') ch = '-';
        t.permissions["allow-" + id] = Permission{"allow-" + id, {c}, {}, std::nullopt};
        t.permissions["deny-" + id] = Permission{"deny-" + id, {}, {c}, std::nullopt};
    }
    t.default_group = PermissionGroup{"default", "", defaults};
    return t;
}

// "core" declares no commands of its own. Its default group names core.b's default before
// core.a's. core.b adds "wide", which has a scope but neither allows nor denies any command, to
// its default group. "opener" serves the scoped-grant tests.
PermissionTables fixture() {
    PermissionTables tables;
    auto a = component("core.a", {"one", "two_words"}, {"allow-one", "allow-two-words"});
    auto b = component("core.b", {"three"}, {"allow-three"});
    b.permissions["wide"] = Permission{"wide", {}, {}, Scope{{{{"path", "*"}}}, {}}};
    b.default_group->members.push_back("wide");
    PermissionTable core{"core", {}, PermissionGroup{"default", "", {"core.b:default", "core.a:default"}}, {}, {}};
    auto opener = component("opener", {"open"}, {"allow-open"});
    // Tables are keyed by their key. They are copied into the map only after every edit above, so
    // the map holds the edited versions.
    for (auto* t : {&core, &a, &b, &opener}) tables[t->key] = *t;
    return tables;
}

// Expanding "core:default" follows nested groups depth first in stored order. So core.b's members
// come before core.a's even though "core.a" sorts first. Each entry points at both its table and
// its permission.
TEST(Expansion, GroupsExpandIntoTheirMembersInStoredOrder) {
    auto tables = fixture();
    auto expanded = expand(tables, "core:default");
    ASSERT_TRUE(expanded.ok()) << expanded.error().message;
    std::vector<std::string> ids;
    for (const auto& e : *expanded) ids.push_back(e.table->key + ":" + e.permission->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"core.b:allow-three", "core.b:wide", "core.a:allow-one",
                                             "core.a:allow-two-words"}));
    // check_tables must accept the same fixture taken as a whole.
    EXPECT_TRUE(check_tables(tables).ok());
}

TEST(Expansion, RefusesReferencesThatResolveToNothing) {
    auto tables = fixture();
    // These references are refused: an unknown group, an unknown table, a permission id with no
    // table prefix, a permission that exists only in another table, and the empty string.
    for (const char* bad : {"core:missing", "nowhere:default", "allow-one", "core.a:allow-three", ""})
        EXPECT_FALSE(expand(tables, bad).ok()) << bad;

    auto cyclic = tables;
    // The group lists itself, so expanding it must fail on the cycle.
    cyclic["core.a"].groups["loop"] = PermissionGroup{"loop", "", {"allow-one", "loop"}};
    EXPECT_FALSE(expand(cyclic, "core.a:loop").ok());

    auto foreign = tables;
    foreign["core.a"].default_group->members.push_back("core.b:default");
    EXPECT_FALSE(check_tables(foreign).ok());  // only the core's table reaches into others

    auto unknown_command = tables;
    // The new permission allows "close", which opener's command list does not declare.
    // check_tables must catch that.
    unknown_command["opener"].permissions["allow-close"] = Permission{"allow-close", {"close"}, {}, std::nullopt};
    EXPECT_FALSE(check_tables(unknown_command).ok());
}

// Each rule gives a local grant when its local flag is set, plus one grant per remote origin, all
// carrying the rule's window and web-view patterns. Each scoped reference gets a fresh scope id
// counted from 1: "second" gets 1 and "third" gets 2, even though both scopes are equal.
TEST(Resolution, GrantsFollowRuleOrderLocalBeforeRemoteWithScopesNumberedFromOne) {
    auto tables = fixture();
    Scope https{{{{"url", "https://*"}}}, {}};
    std::vector<AccessRule> rules = {
        {"first", {"main"}, {}, true, {}, {{"core:default", std::nullopt}}},
        {"second", {"main"}, {"view-*"}, true, {"https://a.example", "https://b.example"},
         {{"opener:allow-open", https}, {"core.a:allow-one", std::nullopt}, {"opener:deny-open", std::nullopt}}},
        {"third", {"toast"}, {}, true, {}, {{"opener:allow-open", https}}},
    };
    auto resolved = resolve(tables, rules);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;

    Grant first_main{std::nullopt, {"main"}, {}, true, ""};
    // core.a:one gets four grants. The first comes from rule "first" through core:default. Then
    // "second" adds its local grant, then a.example, then b.example, in that order.
    EXPECT_EQ(resolved->commands.at("core.a:one"),
              (std::vector<Grant>{first_main, {std::nullopt, {"main"}, {"view-*"}, true, ""},
                                  {std::nullopt, {"main"}, {"view-*"}, false, "https://a.example"},
                                  {std::nullopt, {"main"}, {"view-*"}, false, "https://b.example"}}));
    // two_words is reached only through core:default in rule "first", so it has one grant.
    EXPECT_EQ(resolved->commands.at("core.a:two_words"), std::vector<Grant>{first_main});
    // "second" grants opener:open under scope 1 and "third" under scope 2. The deny-open in
    // "second" removes neither grant but is recorded in denied.
    EXPECT_EQ(resolved->commands.at("opener:open"),
              (std::vector<Grant>{{1, {"main"}, {"view-*"}, true, ""},
                                  {1, {"main"}, {"view-*"}, false, "https://a.example"},
                                  {1, {"main"}, {"view-*"}, false, "https://b.example"},
                                  {2, {"toast"}, {}, true, ""}}));
    // A command key is the table key, a ":" and the command name as declared, with its
    // underscores.
    EXPECT_EQ(resolved->commands.size(), 4u);  // three, one, two_words, open
    ASSERT_EQ(resolved->scopes.size(), 2u);
    EXPECT_EQ(resolved->scopes.at(1), https);
    EXPECT_EQ(resolved->scopes.at(2), https);
    // A scope-only permission goes to its component's global scopes.
    ASSERT_EQ(resolved->global_scopes.size(), 1u);
    EXPECT_EQ(resolved->global_scopes.at("core.b").size(), 1u);
    ASSERT_EQ(resolved->denied.size(), 1u);
    // The deny from "second" gives one entry for each of that rule's grants: the local one plus
    // one per origin, three in all.
    EXPECT_EQ(resolved->denied.at("opener:open").size(), 3u);
    EXPECT_FALSE(resolved->own_commands);
}

// A deny must refuse outright whether its scope comes on the permission or on the rule's
// reference. The scope never narrows the denial.
TEST(Resolution, ARefusingPermissionWithAScopeStillRefuses) {
    auto tables = fixture();
    Scope https{{{{"url", "https://*"}}}, {}};
    auto scoped_deny = tables;
    scoped_deny["opener"].permissions["deny-open-scoped"] = Permission{"deny-open-scoped", {}, {"open"}, https};
    struct Case {
        const char* name;
        PermissionTables tables;
        PermissionRef deny;  // the scope comes with the permission or with the rule's reference
    } cases[] = {
        {"scope on the reference", tables, {"opener:deny-open", https}},
        {"scope on the permission", scoped_deny, {"opener:deny-open-scoped", std::nullopt}},
    };
    for (const auto& c : cases) {
        std::vector<AccessRule> rules = {
            {"allow", {"main"}, {}, true, {}, {{"opener:allow-open", std::nullopt}}},
            {"deny", {"main"}, {}, true, {}, {c.deny}},
        };
        auto resolved = resolve(c.tables, rules);
        ASSERT_TRUE(resolved.ok()) << c.name << ": " << resolved.error().message;
        // A scoped deny is not a scope-only permission, so it adds nothing to the component's
        // global scopes.
        EXPECT_FALSE(resolved->global_scopes.count("opener")) << c.name;
        ASSERT_TRUE(resolved->denied.count("opener:open")) << c.name;
        // build_authority compiles the tables and the resolution into the form decide queries.
        // decide must refuse even though rule "allow" comes first.
        auto built = build_authority(c.tables, *resolved);
        ASSERT_TRUE(built.ok()) << c.name << ": " << built.error().message;
        EXPECT_EQ(decide(*built, "opener:open", Caller{"main", "main", true, nullptr}).verdict, Verdict::refused)
            << c.name;
    }
}

// A decision lists the scope of the grant first, then the component's global scopes.
TEST(Resolution, AComponentsGlobalScopesComeAfterTheGrantsScopes) {
    auto tables = fixture();  // core.b's default group holds the scope-only "wide"
    Scope own{{{{"path", "/own"}}}, {}};
    std::vector<AccessRule> rules = {
        {"b", {"main"}, {}, true, {}, {{"core.b:default", std::nullopt}, {"core.b:allow-three", own}}},
        {"a", {"main"}, {}, true, {}, {{"core.a:allow-one", std::nullopt}}},
    };
    auto resolved = resolve(tables, rules);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    auto built = build_authority(tables, *resolved);
    ASSERT_TRUE(built.ok()) << built.error().message;
    const Caller caller{"main", "main", true, nullptr};

    Decision three = decide(*built, "core.b:three", caller);
    ASSERT_EQ(three.verdict, Verdict::allowed);
    const auto& global = built->resolved.global_scopes.at("core.b");
    ASSERT_EQ(global.size(), 1u);
    ASSERT_EQ(three.scopes.size(), 2u);
    EXPECT_EQ(*three.scopes[0], own);
    // The global scope is compared by address: decide returns pointers into built->resolved, so
    // the built authority must outlive the decision.
    EXPECT_EQ(three.scopes[1], &global[0]);

    // Another component's command gets none of them.
    Decision one = decide(*built, "core.a:one", caller);
    ASSERT_EQ(one.verdict, Verdict::allowed);
    EXPECT_TRUE(one.scopes.empty());
}

// The rule has web-view patterns and no window patterns. The outcome depends on the web-view label
// alone, and a window whose label matches "view-*" does not count.
TEST(Resolution, WebViewPatternsMatchTheWebViewsLabel) {
    auto tables = fixture();
    std::vector<AccessRule> rules = {{"views", {}, {"view-*"}, true, {}, {{"core.a:allow-one", std::nullopt}}}};
    auto resolved = resolve(tables, rules);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    auto built = build_authority(tables, *resolved);
    ASSERT_TRUE(built.ok()) << built.error().message;
    struct Case {
        const char* window;
        const char* webview;
        Verdict verdict;
    } cases[] = {
        {"main", "view-1", Verdict::allowed},
        {"view-1", "view-1", Verdict::allowed},
        {"view-1", "main", Verdict::refused},  // a window's label is no web view's
        {"main", "main", Verdict::refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide(*built, "core.a:one", Caller{c.window, c.webview, true, nullptr}).verdict, c.verdict)
            << c.window << " / " << c.webview;
}

TEST(Resolution, FailsOnAReferenceToNothing) {
    auto tables = fixture();
    // core.a has no permission named "allow-nothing".
    std::vector<AccessRule> rules = {{"bad", {"main"}, {}, true, {}, {{"core.a:allow-nothing", std::nullopt}}}};
    auto resolved = resolve(tables, rules);
    ASSERT_FALSE(resolved.ok());
    // The error must name the rule, so the faulty entry can be found.
    EXPECT_NE(resolved.error().message.find("bad"), std::string::npos);
}

// build_authority parses the patterns stored in a resolution again. It fails on a bad label
// pattern and on a bad origin, whose message quotes the host text. It also fails on a grant naming
// scope id 7 when no scope is recorded under that id.
TEST(Authority, RefusesTablesWithPatternsThatDoNotParse) {
    ResolvedTables bad_label;
    bad_label.commands["core.a:one"] = {Grant{std::nullopt, {"main["}, {}, true, ""}};
    EXPECT_FALSE(build_authority({}, bad_label).ok());

    ResolvedTables bad_remote;
    bad_remote.commands["core.a:one"] = {Grant{std::nullopt, {"main"}, {}, false, "https://kestrova .example"}};
    auto built = build_authority({}, bad_remote);
    ASSERT_FALSE(built.ok());
    EXPECT_NE(built.error().message.find("kestrova .example"), std::string::npos);

    ResolvedTables missing_scope;
    missing_scope.commands["core.a:one"] = {Grant{7, {"main"}, {}, true, ""}};
    EXPECT_FALSE(build_authority({}, missing_scope).ok());
}

}  // namespace
