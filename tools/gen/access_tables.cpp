/*
 * Turns JSON config into C++ source for the access checks. Permission tables from
 * config/permissions and access rules from config/access are read, checked and resolved with
 * framework::access, and the result is written as row arrays behind std::span constants. Lists of
 * strings go through ListWriter, which writes each distinct list once as a named array while the
 * rows are being built, so the list arrays land inside an anonymous namespace ahead of the rows
 * that name them. Any JSON error or failed check throws Fail, stopping generation.
 */
#include <algorithm>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/pages/access.hpp"
#include "gen/steps.hpp"

namespace fs = std::filesystem;
namespace fa = framework::access;
using nlohmann::json;

namespace gen {

namespace {

// In a remote URL of an access rule, replaced by the service origin setting.
constexpr std::string_view service_origin_placeholder = "$SERVICE_ORIGIN";

// Only regular .json files directly in the folder count; sorting by path keeps the output
// independent of directory order, and an empty folder throws Fail.
std::vector<fs::path> json_files(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) throw Fail("no tables in " + folder.string());
    return files;
}

// No "scope" member gives nullopt; with one, a missing allow or deny side stays empty.
std::optional<fa::Scope> read_scope(const json& object) {
    auto it = object.find("scope");
    if (it == object.end()) return std::nullopt;
    fa::Scope scope;
    if (auto allow = it->find("allow"); allow != it->end()) scope.allow = allow->get<std::vector<json>>();
    if (auto deny = it->find("deny"); deny != it->end()) scope.deny = deny->get<std::vector<json>>();
    return scope;
}

// Each file holds one table; a "default" member becomes a group with the id "default", and a
// permission without allow or deny gets empty lists. The tables are checked together by
// check_tables only after all files are read.
fa::PermissionTables read_tables(const fs::path& folder) {
    fa::PermissionTables tables;
    for (const auto& file : json_files(folder)) {
        try {
            json data = json::parse(read_file(file));
            fa::PermissionTable table;
            table.key = data.at("key").get<std::string>();
            table.commands = data.at("commands").get<std::vector<std::string>>();
            if (auto d = data.find("default"); d != data.end())
                table.default_group = fa::PermissionGroup{"default", d->at("description").get<std::string>(),
                                                              d->at("members").get<std::vector<std::string>>()};
            for (const auto& [id, p] : data.at("permissions").items()) {
                fa::Permission permission{id, p.value("allow", std::vector<std::string>{}),
                                              p.value("deny", std::vector<std::string>{}), read_scope(p)};
                table.permissions.emplace(id, std::move(permission));
            }
            if (auto groups = data.find("groups"); groups != data.end())
                for (const auto& [id, g] : groups->items())
                    table.groups.emplace(id, fa::PermissionGroup{id, g.at("description").get<std::string>(),
                                                                     g.at("members").get<std::vector<std::string>>()});
            // The key is copied because the table, key included, is moved into the map in the same
            // statement, and the message still needs it.
            std::string key = table.key;
            if (!tables.emplace(key, std::move(table)).second) throw Fail("table " + key + " is defined twice");
        } catch (const json::exception& e) {
            throw Fail(file.string() + ": " + e.what());
        }
    }
    if (auto checked = fa::check_tables(tables); !checked) throw Fail(checked.error().message);
    return tables;
}

// The rules, in byte order of their identifiers.
std::vector<fa::AccessRule> read_rules(const fs::path& folder, const std::string& origin) {
    std::vector<fa::AccessRule> rules;
    for (const auto& file : json_files(folder)) {
        try {
            json data = json::parse(read_file(file));
            fa::AccessRule rule;
            rule.id = data.at("identifier").get<std::string>();
            rule.windows = data.at("windows").get<std::vector<std::string>>();
            rule.webviews = data.value("webviews", std::vector<std::string>{});
            // A rule without "local" counts as local.
            rule.local = data.value("local", true);
            for (std::string url : data.value("remote", std::vector<std::string>{})) {
                for (auto at = url.find(service_origin_placeholder); at != std::string::npos;
                     at = url.find(service_origin_placeholder, at + origin.size()))
                    url.replace(at, service_origin_placeholder.size(), origin);
                rule.remote_urls.push_back(std::move(url));
            }
            // An entry is either a bare permission name, with no scope, or an object with
            // "permission" and an optional scope.
            for (const auto& p : data.at("permissions")) {
                if (p.is_string()) rule.permissions.push_back({p.get<std::string>(), std::nullopt});
                else rule.permissions.push_back({p.at("permission").get<std::string>(), read_scope(p)});
            }
            rules.push_back(std::move(rule));
        } catch (const json::exception& e) {
            throw Fail(file.string() + ": " + e.what());
        }
    }
    std::sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return rules;
}

// Writes the scope as one JSON text, which is then embedded as a string literal.
std::string scope_json(const fa::Scope& scope) {
    return json{{"allow", scope.allow}, {"deny", scope.deny}}.dump();
}

// Writes `items` as a named array, once per distinct list, and returns the
// span expression for it.
class ListWriter {
public:
    // Empty lists become "{}" with no array. names_ is keyed by the list's content, so equal lists
    // in different rows share one list_N, numbered in first-seen order, and each array is written
    // at first sight, before the row that names it.
    explicit ListWriter(std::ostream& out) : out_(out) {}
    std::string operator()(const std::vector<std::string>& items) {
        if (items.empty()) return "{}";
        // A new list gets an empty name from operator[], which marks it as not yet written.
        auto& name = names_[items];
        if (!name.empty()) return name;
        name = "list_" + std::to_string(next_++);
        out_ << "const std::string_view " << name << "[] = {";
        for (std::size_t i = 0; i < items.size(); ++i) out_ << (i ? ", " : "") << sv(items[i]);
        out_ << "};\n";
        return name;
    }

private:
    std::ostream& out_;
    std::map<std::vector<std::string>, std::string> names_;
    int next_ = 0;
};

// A non-empty set of rows becomes a <name>_rows array and a span over it; no rows gives only an
// empty span, since C++ has no zero-length arrays.
template <class Rows>
void emit_span(std::ostream& out, const char* type, const char* name, const Rows& rows) {
    if (rows.empty()) {
        out << "const std::span<const " << type << "> " << name << "{};\n\n";
        return;
    }
    out << "const " << type << " " << name << "_rows[] = {\n";
    for (const auto& row : rows) out << row;
    out << "};\nconst std::span<const " << type << "> " << name << "{" << name << "_rows};\n\n";
}

}  // namespace

// Tables and rules are read and resolved before anything is written, so a failing check leaves out
// nothing half-done but the text already in out; rows are then built per table, per grant, and per
// scope.
void emit_access_tables(const Inputs& in, std::ostream& out) {
    auto tables = read_tables(in.source_dir / "config" / "permissions");
    auto rules = read_rules(in.source_dir / "config" / "access", in.origin);
    auto resolved = fa::resolve(tables, rules);
    if (!resolved) throw Fail(resolved.error().message);

    out << "namespace {\n";
    ListWriter list(out);
    std::vector<std::string> table_rows, permission_rows, group_rows, grant_rows, scope_rows, global_rows;
    for (const auto& [key, table] : tables) {
        table_rows.push_back("    {.key = " + sv(key) + ", .commands = " + list(table.commands) + "},\n");
        for (const auto& [id, p] : table.permissions)
            permission_rows.push_back("    {.table = " + sv(key) + ", .id = " + sv(id) + ", .allow = " + list(p.allow) +
                                      ", .deny = " + list(p.deny) + ", .scope = " +
                                      (p.scope ? sv(scope_json(*p.scope)) : "{}") + "},\n");
        auto group_row = [&](const fa::PermissionGroup& g, bool is_default) {
            group_rows.push_back("    {.table = " + sv(key) + ", .id = " + sv(g.id) + ", .description = " +
                                 sv(g.description) + ", .members = " + list(g.members) +
                                 ", .is_default = " + (is_default ? "true" : "false") + "},\n");
        };
        if (table.default_group) group_row(*table.default_group, true);
        for (const auto& [id, g] : table.groups) group_row(g, false);
    }
    // Allowed grants from resolved->commands come first, then denied ones; a grant without a scope
    // id writes 0.
    for (bool denied : {false, true})
        for (const auto& [key, grants] : denied ? resolved->denied : resolved->commands)
            for (const auto& g : grants)
                grant_rows.push_back("    {.command = " + sv(key) + ", .denied = " + (denied ? "true" : "false") +
                                     ", .scope_id = " + std::to_string(g.scope_id.value_or(0)) +
                                     ", .windows = " + list(g.windows) + ", .webviews = " + list(g.webviews) +
                                     ", .local = " + (g.local ? "true" : "false") +
                                     ", .remote_url = " + sv(g.remote_url) + "},\n");
    for (const auto& [id, scope] : resolved->scopes)
        scope_rows.push_back("    {.id = " + std::to_string(id) + ", .json = " + sv(scope_json(scope)) + "},\n");
    for (const auto& [component, scopes] : resolved->global_scopes)
        for (const auto& scope : scopes)
            global_rows.push_back("    {.component = " + sv(component) + ", .json = " + sv(scope_json(scope)) + "},\n");
    // The namespace closes only after every row is built, because building the rows is what writes
    // the list arrays they refer to.
    out << "}  // namespace\n\n";

    emit_span(out, "PermissionTableData", "permission_tables", table_rows);
    emit_span(out, "PermissionData", "permissions", permission_rows);
    emit_span(out, "PermissionGroupData", "permission_groups", group_rows);
    emit_span(out, "GrantData", "access_grants", grant_rows);
    emit_span(out, "ScopeData", "command_scopes", scope_rows);
    emit_span(out, "GlobalScopeData", "global_scopes", global_rows);
    // Written last, after all spans, from the own_commands flag of the resolved result.
    out << "const bool own_command_table = " << (resolved->own_commands ? "true" : "false") << ";\n\n";
}

}  // namespace gen
