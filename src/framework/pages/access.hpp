// Page-command access: label patterns, remote URL patterns, the components'
// permission tables, the resolution of access rules into the resolved
// tables, and the decision taken for every page-command call.
//
// Pure code: the generator resolves the rules at build time with it, and the
// application compiles the resolved tables and decides calls with it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/base/result.hpp"
#include "framework/base/url.hpp"

namespace framework::access {

// ---- patterns -----------------------------------------------------------------

// Shell-style wildcard pattern over the whole text, case-sensitive: "*" any
// run of bytes ("/" included), "?" one byte, "[...]" a byte class ("[!...]"
// or "[^...]" its complement, "a-z" a range, a leading "]" literal), "\x"
// the byte x. Fails on an unclosed class or a trailing backslash.
Result<void> check_pattern(std::string_view pattern);
// `pattern` must have passed check_pattern. Allocates nothing.
bool pattern_matches(std::string_view pattern, std::string_view text) noexcept;

struct LabelPattern {
    std::string text;
};
Result<LabelPattern> parse_label_pattern(std::string_view text);
inline bool matches(const LabelPattern& p, std::string_view label) noexcept { return pattern_matches(p.text, label); }

// A remote URL pattern made from a URL text: scheme, host and port must be
// equal; a path left out (or "/"), a query left out and a fragment left out
// match anything, and those given are wildcard patterns over that part. A
// URL with user information matches no pattern.
struct RemoteUrlPattern {
    std::string source;
    std::string scheme, host;
    std::optional<std::uint16_t> port;  // absent: the scheme's default
    std::optional<std::string> path, query, fragment;  // absent: any
};
Result<RemoteUrlPattern> parse_remote_url_pattern(std::string_view text);
bool matches(const RemoteUrlPattern& p, const Url& url) noexcept;

// ---- scopes -------------------------------------------------------------------

using ScopeValue = nlohmann::json;

struct Scope {
    std::vector<ScopeValue> allow, deny;
    friend bool operator==(const Scope&, const Scope&) = default;
};

// The link opener's URL scope: true when `url` matches the "url" pattern of
// an allowed value of some scope and of no denied value of any. No scope at
// all admits nothing.
bool scopes_admit_url(const std::vector<const Scope*>& scopes, std::string_view url) noexcept;

// ---- permission tables ---------------------------------------------------------

struct Permission {
    std::string id;
    std::vector<std::string> allow, deny;  // command names
    std::optional<Scope> scope;
};

struct PermissionGroup {
    std::string id;
    std::string description;
    // Permissions or groups of the same table by identifier; in the core's
    // table also another table's group as "<table key>:<group>".
    std::vector<std::string> members;
};

struct PermissionTable {
    std::string key;
    std::vector<std::string> commands;  // the component's commands
    std::optional<PermissionGroup> default_group;
    std::map<std::string, Permission> permissions;
    std::map<std::string, PermissionGroup> groups;  // further named groups
};

// By key, in byte order.
using PermissionTables = std::map<std::string, PermissionTable, std::less<>>;

// The key of the core's own table.
inline constexpr std::string_view core_table = "core";

// "component:command". A command text without ':' is one of the program's own.
std::string command_key(std::string_view component, std::string_view command);

struct ExpandedPermission {
    const PermissionTable* table;
    const Permission* permission;
};

// Expands a reference "<table key>:<identifier>" ("default" names the
// table's default group) into its permissions, groups into their members in
// stored order.
Result<std::vector<ExpandedPermission>> expand(const PermissionTables& tables, std::string_view reference);

// Checks a table set: every permission names only commands of its table,
// every group member resolves.
Result<void> check_tables(const PermissionTables& tables);

// ---- access rules and the resolved tables ----------------------------------------

struct PermissionRef {
    std::string reference;
    std::optional<Scope> scope;
};

struct AccessRule {
    std::string id;
    std::vector<std::string> windows, webviews;  // label pattern texts
    bool local = true;                           // admits the built-in pages
    std::vector<std::string> remote_urls;        // remote URL pattern texts
    std::vector<PermissionRef> permissions;
};

struct Grant {
    std::optional<std::uint64_t> scope_id;
    std::vector<std::string> windows, webviews;
    bool local = true;
    std::string remote_url;  // the remote URL pattern's text, when not local
    friend bool operator==(const Grant&, const Grant&) = default;
};

using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

struct ResolvedTables {
    GrantTable commands;
    GrantTable denied;
    std::map<std::uint64_t, Scope> scopes;
    std::map<std::string, std::vector<Scope>, std::less<>> global_scopes;
    // True when the program brings an access table for its own commands;
    // false sends its commands from built-in pages straight to its handler.
    bool own_commands = false;
};

// Resolves the rules, in the order given, against the tables.
Result<ResolvedTables> resolve(const PermissionTables& tables, const std::vector<AccessRule>& rules);

// ---- the authority and the decision ------------------------------------------------

struct CompiledGrant {
    std::optional<std::uint64_t> scope_id;
    std::vector<LabelPattern> windows, webviews;
    std::optional<RemoteUrlPattern> remote;  // absent: a local grant
};

using CompiledTable = std::map<std::string, std::vector<CompiledGrant>, std::less<>>;

struct Authority {
    PermissionTables tables;
    ResolvedTables resolved;
    CompiledTable commands, denied;
};

// Parses every label pattern and remote URL pattern of the resolved tables.
Result<Authority> build_authority(PermissionTables tables, ResolvedTables resolved);

// Who calls: the labels of the calling window and web view, and whether the
// calling page is a built-in page (local) or else its URL.
struct Caller {
    std::string_view window;
    std::string_view webview;
    bool local = false;
    const Url* page = nullptr;  // remote: the calling page; null matches no remote grant
};

enum class Verdict { refused, own_command, allowed };

struct Decision {
    Verdict verdict = Verdict::refused;
    // allowed: the scopes of the matching grants, then the component's global scopes.
    std::vector<const Scope*> scopes;
};

// The decision for one call. Allocates nothing when it refuses.
Decision decide(const Authority& authority, std::string_view command, const Caller& caller);

}  // namespace framework::access
