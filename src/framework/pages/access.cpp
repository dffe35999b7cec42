/*
 * Matches shell-style wildcard patterns and remote URL patterns, and turns permission tables plus
 * access rules into grants that decide page-command calls. Access rules go through resolve, which
 * expands each permission reference with expand and files one grant per command and calling
 * context. build_authority then parses the grants' label and URL patterns once. decide consults
 * the compiled denied and allowed tables for each call. Scope ids handed out by resolve link
 * grants to scopes kept in the same resolved tables, so the two must stay together. check_tables
 * validates a table set before its groups are relied on.
 */
#include "framework/pages/access.hpp"

#include <set>

namespace framework::access {

// ---- patterns -----------------------------------------------------------------

namespace {

// The end of the class that starts at p[at] == '[' (the index after its ']'),
// or npos when it is not closed.
std::size_t class_end(std::string_view p, std::size_t at) noexcept {
    // Skips an optional negation mark and then a ']' right after it, so "[]a]" and "[!]]" close at
    // their second ']'. A backslash makes the loop step over the byte after it, so "[\]]" closes
    // at its last byte. Example: "[a-z]x" from 0 returns 5.
    std::size_t i = at + 1;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a leading ']' is literal
    while (i < p.size() && p[i] != ']') {
        if (p[i] == '\\') ++i;
        ++i;
    }
    return i < p.size() ? i + 1 : std::string_view::npos;
}

// `end` comes from class_end, so end - 1 is the closing ']'. Items are single bytes or "lo-hi"
// ranges, compared as unsigned bytes, and `first` lets a leading ']' count as an item. Example:
// "[!0-9]" with '5' sets negate, reads the range '0'..'9', finds the byte and returns false.
bool class_matches(std::string_view p, std::size_t at, std::size_t end, unsigned char c) noexcept {
    std::size_t i = at + 1;
    bool negate = false;
    if (p[i] == '!' || p[i] == '^') {
        negate = true;
        ++i;
    }
    bool found = false;
    bool first = true;
    while (i < end - 1 && (first || p[i] != ']')) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(p[i]);
        if (lo == '\\') lo = static_cast<unsigned char>(p[++i]);
        ++i;
        unsigned char hi = lo;
        // A '-' right before the closing ']' is read as a literal item, not a range.
        if (i + 1 < end - 1 && p[i] == '-' && p[i + 1] != ']') {
            hi = static_cast<unsigned char>(p[i + 1]);
            if (hi == '\\') hi = static_cast<unsigned char>(p[i + 2]), ++i;
            i += 2;
        }
        if (c >= lo && c <= hi) found = true;
    }
    return found != negate;
}

}  // namespace

Result<void> check_pattern(std::string_view p) {
    // A backslash consumes the byte after it, so an escaped '[' never starts a class. After a
    // class, i jumps to its ']' and the loop's ++i moves past it.
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            if (i + 1 == p.size()) return Error{"pattern `" + std::string(p) + "` ends with a lone backslash"};
            ++i;
        } else if (p[i] == '[') {
            std::size_t end = class_end(p, i);
            if (end == std::string_view::npos)
                return Error{"pattern `" + std::string(p) + "` has an unclosed character class"};
            i = end - 1;
        }
    }
    return {};
}

// Backtracks on the latest star only: star_p is the pattern index just after the last '*', and
// star_t is the text index where that star began. On a mismatch the star swallows one more byte
// and matching restarts there. The function relies on check_pattern having passed, so every class
// has its ']' and every backslash has a following byte. Example: "a*c" against "abc" fails 'c'
// against 'b', retries with the star holding "b", then matches.
bool pattern_matches(std::string_view p, std::string_view t) noexcept {
    std::size_t pi = 0, ti = 0;
    std::size_t star_p = std::string_view::npos, star_t = 0;
    while (ti < t.size()) {
        if (pi < p.size()) {
            char c = p[pi];
            if (c == '*') {
                star_p = ++pi;
                star_t = ti;
                continue;
            }
            bool ok;
            std::size_t next;
            if (c == '?') {
                ok = true;
                next = pi + 1;
            } else if (c == '[') {
                next = class_end(p, pi);
                ok = class_matches(p, pi, next, static_cast<unsigned char>(t[ti]));
            } else if (c == '\\') {
                ok = p[pi + 1] == t[ti];
                next = pi + 2;
            } else {
                ok = c == t[ti];
                next = pi + 1;
            }
            if (ok) {
                pi = next;
                ++ti;
                continue;
            }
        }
        // With no earlier '*' to widen, the mismatch is final.
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        ti = ++star_t;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

Result<LabelPattern> parse_label_pattern(std::string_view text) {
    if (auto checked = check_pattern(text); !checked) return Error{"invalid window label pattern: " + checked.error().message};
    return LabelPattern{std::string(text)};
}

Result<RemoteUrlPattern> parse_remote_url_pattern(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) return Error{"invalid remote URL `" + std::string(text) + "`: " + url.error().message};
    // The host must be present and non-empty and the path must not be opaque, so a text like
    // "mailto:x" is rejected.
    if (!url->has_host() || url->host().empty() || url->has_opaque_path())
        return Error{"invalid remote URL `" + std::string(text) + "`: it names no host"};
    if (!url->username().empty() || !url->password().empty())
        return Error{"invalid remote URL `" + std::string(text) + "`: it carries user information"};
    RemoteUrlPattern p;
    p.source = std::string(text);
    p.scheme = std::string(url->scheme());
    p.host = std::string(url->host());
    p.port = url->port();
    // A path of "/" or an empty path is left absent and then matches any path. A query or fragment
    // that is present, even empty, becomes a pattern.
    if (url->path() != "/" && !url->path().empty()) p.path = std::string(url->path());
    if (url->query()) p.query = std::string(*url->query());
    if (url->fragment()) p.fragment = std::string(*url->fragment());
    // Each part kept as a pattern is checked here, so matches can pass it to pattern_matches
    // without checking it again.
    for (const auto* part : {&p.path, &p.query, &p.fragment})
        if (*part)
            if (auto checked = check_pattern(**part); !checked)
                return Error{"invalid remote URL `" + std::string(text) + "`: " + checked.error().message};
    return p;
}

// Scheme, host and port compare exactly. A URL with no query or fragment is matched as the empty
// text, so a pattern of "*" still admits it.
bool matches(const RemoteUrlPattern& p, const Url& url) noexcept {
    if (url.scheme() != p.scheme || url.host() != p.host || url.port() != p.port) return false;
    if (!url.username().empty() || !url.password().empty()) return false;
    if (p.path && !pattern_matches(*p.path, url.path())) return false;
    if (p.query && !pattern_matches(*p.query, url.query().value_or(std::string_view{}))) return false;
    if (p.fragment && !pattern_matches(*p.fragment, url.fragment().value_or(std::string_view{}))) return false;
    return true;
}

// ---- scopes -------------------------------------------------------------------

namespace {

// Scope values are plain JSON, so the "url" pattern is checked on every call. A value that is not
// an object, lacks a string "url" or holds a malformed pattern admits nothing.
bool value_admits_url(const ScopeValue& value, std::string_view url) noexcept {
    if (!value.is_object()) return false;
    auto it = value.find("url");
    if (it == value.end() || !it->is_string()) return false;
    const auto& pattern = it->get_ref<const std::string&>();
    return check_pattern(pattern).ok() && pattern_matches(pattern, url);
}

}  // namespace

// A denied value in any scope ends the search with false, even after an allowed value matched in
// an earlier scope. Allowed values only set a flag.
bool scopes_admit_url(const std::vector<const Scope*>& scopes, std::string_view url) noexcept {
    bool allowed = false;
    for (const Scope* scope : scopes) {
        for (const auto& value : scope->deny)
            if (value_admits_url(value, url)) return false;
        for (const auto& value : scope->allow)
            if (value_admits_url(value, url)) allowed = true;
    }
    return allowed;
}

// ---- permission tables ---------------------------------------------------------

std::string command_key(std::string_view component, std::string_view command) {
    std::string key;
    key.reserve(component.size() + 1 + command.size());
    key.append(component).append(":").append(command);
    return key;
}

namespace {

// Splits at the last ':', so "a:b:c" gives table "a:b" and identifier "c". With no ':', the table
// part is empty and the whole text is the identifier.
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference) {
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return {{}, reference};
    return {reference.substr(0, colon), reference.substr(colon + 1)};
}

Result<void> expand_member(const PermissionTables& tables, const PermissionTable& table, std::string_view id,
                           std::set<std::string>& open, std::vector<ExpandedPermission>& out);

// Groups being expanded are kept in `open` as "table:id" and removed afterwards, so only a group
// that reaches itself is an error. A group reached along two separate paths is expanded twice, and
// its permissions appear twice in `out`.
Result<void> expand_group(const PermissionTables& tables, const PermissionTable& table, const PermissionGroup& group,
                          std::set<std::string>& open, std::vector<ExpandedPermission>& out) {
    std::string name = table.key + ":" + group.id;
    if (!open.insert(name).second) return Error{"permission group " + name + " contains itself"};
    for (const auto& member : group.members) {
        auto [table_key, id] = split_reference(member);
        if (table_key.empty()) {
            if (auto r = expand_member(tables, table, id, open, out); !r) return r;
            continue;
        }
        // Only groups of the core table may name members of other tables.
        if (table.key != core_table)
            return Error{"permission group " + name + " names " + member + " of another table"};
        auto other = tables.find(table_key);
        if (other == tables.end()) return Error{"permission group " + name + " names the unknown table of " + member};
        if (auto r = expand_member(tables, other->second, id, open, out); !r) return r;
    }
    open.erase(name);
    return {};
}

Result<void> expand_member(const PermissionTables& tables, const PermissionTable& table, std::string_view id,
                           std::set<std::string>& open, std::vector<ExpandedPermission>& out) {
    // "default" is reserved for the default group. Otherwise a permission is looked up before a
    // group, so a permission wins when both share an identifier.
    if (id == "default") {
        if (!table.default_group) return Error{"table " + table.key + " has no default group"};
        return expand_group(tables, table, *table.default_group, open, out);
    }
    if (auto p = table.permissions.find(std::string(id)); p != table.permissions.end()) {
        out.push_back({&table, &p->second});
        return {};
    }
    if (auto g = table.groups.find(std::string(id)); g != table.groups.end())
        return expand_group(tables, table, g->second, open, out);
    return Error{"table " + table.key + " has no permission or group " + std::string(id)};
}

}  // namespace

Result<std::vector<ExpandedPermission>> expand(const PermissionTables& tables, std::string_view reference) {
    auto [table_key, id] = split_reference(reference);
    auto table = tables.find(table_key);
    // A reference without ':' has an empty table key and is refused here, even if some table were
    // filed under the empty key.
    if (table_key.empty() || table == tables.end())
        return Error{"permission reference " + std::string(reference) + " names no known table"};
    std::vector<ExpandedPermission> out;
    std::set<std::string> open;
    if (auto r = expand_member(tables, table->second, id, open, out); !r) return r.error();
    return out;
}

Result<void> check_tables(const PermissionTables& tables) {
    for (const auto& [key, table] : tables) {
        if (key != table.key) return Error{"table " + table.key + " is filed under " + key};
        std::set<std::string_view> commands(table.commands.begin(), table.commands.end());
        for (const auto& [id, permission] : table.permissions) {
            for (const auto* list : {&permission.allow, &permission.deny})
                for (const auto& command : *list)
                    if (!commands.count(command))
                        return Error{"permission " + key + ":" + id + " names the unknown command " + command};
        }
        // Each default group and named group is expanded through expand. That reports unknown
        // members, unknown tables and groups that contain themselves.
        auto check_group = [&](const std::string& id) -> Result<void> {
            if (auto r = expand(tables, key + ":" + id); !r) return r.error();
            return {};
        };
        if (table.default_group)
            if (auto r = check_group("default"); !r) return r;
        for (const auto& [id, group] : table.groups)
            if (auto r = check_group(id); !r) return r;
    }
    return {};
}

// ---- resolution -----------------------------------------------------------------

Result<ResolvedTables> resolve(const PermissionTables& tables, const std::vector<AccessRule>& rules) {
    ResolvedTables out;
    // Scope ids start at 1 and are shared by all rules, in rule order.
    std::uint64_t next_scope = 1;
    for (const auto& rule : rules) {
        struct Context {
            bool local;
            std::string remote;
        };
        // There is one context per calling kind: the built-in pages when rule.local is set, plus
        // one per remote URL text. A rule with neither yields no grants.
        std::vector<Context> contexts;
        if (rule.local) contexts.push_back({true, {}});
        for (const auto& url : rule.remote_urls) contexts.push_back({false, url});
        for (const auto& ref : rule.permissions) {
            auto expanded = expand(tables, ref.reference);
            if (!expanded) return Error{"access rule " + rule.id + ": " + expanded.error().message};
            for (const auto& [table, permission] : *expanded) {
                std::optional<Scope> scope;
                // The permission's own scope values come first, then those attached by the
                // reference.
                if (permission->scope || ref.scope) {
                    scope.emplace();
                    for (const auto* s : {&permission->scope, &ref.scope}) {
                        if (!*s) continue;
                        scope->allow.insert(scope->allow.end(), (*s)->allow.begin(), (*s)->allow.end());
                        scope->deny.insert(scope->deny.end(), (*s)->deny.begin(), (*s)->deny.end());
                    }
                }
                std::optional<std::uint64_t> scope_id;
                if (scope) {
                    // A scoped permission that names no commands adds its scope to its table's
                    // global scopes instead of producing grants.
                    if (permission->allow.empty() && permission->deny.empty()) {
                        out.global_scopes[table->key].push_back(std::move(*scope));
                        continue;
                    }
                    scope_id = next_scope++;
                    out.scopes.emplace(*scope_id, std::move(*scope));
                }
                // Each command gets one grant per context under "table:command". Example: a rule
                // with local set and two remote URLs, through a permission allowing two commands,
                // adds three grants under each of the two keys.
                auto add = [&](GrantTable& into, const std::vector<std::string>& commands) {
                    for (const auto& command : commands) {
                        auto& grants = into[command_key(table->key, command)];
                        for (const auto& context : contexts)
                            grants.push_back(Grant{scope_id, rule.windows, rule.webviews, context.local, context.remote});
                    }
                };
                add(out.commands, permission->allow);
                add(out.denied, permission->deny);
            }
        }
    }
    return out;
}

// ---- the authority ----------------------------------------------------------------

namespace {

// Any malformed label or URL pattern fails the whole compilation. Grants keep their order.
Result<CompiledTable> compile(const GrantTable& table) {
    CompiledTable out;
    for (const auto& [key, grants] : table) {
        auto& compiled = out[key];
        for (const auto& grant : grants) {
            CompiledGrant c;
            c.scope_id = grant.scope_id;
            for (const auto& [from, to] : {std::pair{&grant.windows, &c.windows}, std::pair{&grant.webviews, &c.webviews}})
                for (const auto& text : *from) {
                    auto pattern = parse_label_pattern(text);
                    if (!pattern) return pattern.error();
                    to->push_back(std::move(*pattern));
                }
            if (!grant.local) {
                auto remote = parse_remote_url_pattern(grant.remote_url);
                if (!remote) return remote.error();
                c.remote = std::move(*remote);
            }
            compiled.push_back(std::move(c));
        }
    }
    return out;
}

bool context_matches(const CompiledGrant& grant, const Caller& caller) noexcept {
    // A local grant matches only local callers. A remote grant needs a remote caller whose page
    // URL matches.
    if (!grant.remote) return caller.local;
    return !caller.local && caller.page && matches(*grant.remote, *caller.page);
}

bool labels_match(const CompiledGrant& grant, const Caller& caller) noexcept {
    // Web view patterns are tried before window patterns. A grant with neither kind never matches.
    for (const auto& p : grant.webviews)
        if (matches(p, caller.webview)) return true;
    for (const auto& p : grant.windows)
        if (matches(p, caller.window)) return true;
    return false;
}

}  // namespace

Result<Authority> build_authority(PermissionTables tables, ResolvedTables resolved) {
    Authority a;
    auto commands = compile(resolved.commands);
    if (!commands) return commands.error();
    auto denied = compile(resolved.denied);
    if (!denied) return denied.error();
    // Only allowed grants are checked for scope ids. Their scopes must exist because decide
    // reaches them with at().
    for (const auto& [key, grants] : resolved.commands)
        for (const auto& grant : grants)
            if (grant.scope_id && !resolved.scopes.count(*grant.scope_id))
                return Error{"command " + key + " refers to the missing scope " + std::to_string(*grant.scope_id)};
    a.tables = std::move(tables);
    a.resolved = std::move(resolved);
    a.commands = std::move(*commands);
    a.denied = std::move(*denied);
    return a;
}

Decision decide(const Authority& authority, std::string_view command, const Caller& caller) {
    auto colon = command.find(':');
    // A program command (no ':') from a built-in page goes straight to the program's handler when
    // the program brings no access table of its own. Denied grants are not consulted in that case.
    if (colon == std::string_view::npos && caller.local && !authority.resolved.own_commands)
        return {Verdict::own_command, {}};
    // Any denied grant whose context matches the caller refuses the call.
    if (auto denied = authority.denied.find(command); denied != authority.denied.end())
        for (const auto& grant : denied->second)
            if (context_matches(grant, caller)) return {};
    auto found = authority.commands.find(command);
    if (found == authority.commands.end()) return {};
    // Scopes are gathered from the first matching grant onward, over every later grant that also
    // matches in context and labels.
    const CompiledGrant* first = nullptr;
    for (const auto& grant : found->second)
        if (context_matches(grant, caller) && labels_match(grant, caller)) {
            first = &grant;
            break;
        }
    if (!first) return {};
    Decision out{Verdict::allowed, {}};
    for (const auto* grant = first; grant != found->second.data() + found->second.size(); ++grant)
        if (grant->scope_id && context_matches(*grant, caller) && labels_match(*grant, caller))
            out.scopes.push_back(&authority.resolved.scopes.at(*grant->scope_id));
    // Global scopes are looked up by the text before the first ':', so "fs:read" adds the global
    // scopes filed under table "fs".
    if (colon != std::string_view::npos)
        if (auto global = authority.resolved.global_scopes.find(command.substr(0, colon));
            global != authority.resolved.global_scopes.end())
            for (const auto& scope : global->second) out.scopes.push_back(&scope);
    return out;
}

}  // namespace framework::access
