// The built-in application context, assembled from the generated values.
#include <stdexcept>

#include "framework/base/tasks.hpp"
#include "lib/generated.hpp"
#include "lib/internal.hpp"

namespace kestrova {

namespace {

// Unwraps a result, or ends start-up with FatalError; for example a bad version gives "invalid
// package version: " followed by the parser's message.
template <class T>
T parsed(framework::Result<T> result, std::string_view what) {
    if (!result) throw framework::FatalError(std::string(what) + ": " + result.error().message);
    return std::move(result).value();
}

std::string text(std::string_view v) { return std::string(v); }

// The window's address is the parsed service root passed in, marked external; the record's
// unparsed url text is not read here.
framework::WindowRecord main_window_record(const framework::Url& service_root) {
    const auto& d = generated::main_window;
    framework::WindowRecord record;
    record.label = text(d.label);
    record.create = d.create;
    record.url.kind = framework::WindowUrl::Kind::external;
    record.url.url = service_root;
    record.title = text(d.title);
    record.width = d.width;
    record.height = d.height;
    record.min_width = d.min_width;
    record.min_height = d.min_height;
    record.background_color =
        framework::Rgba{d.background_color[0], d.background_color[1], d.background_color[2], d.background_color[3]};
    // A throttling text other than the three known ones leaves background_throttling as the record
    // had it.
    if (d.background_throttling == "disabled") record.background_throttling = framework::BackgroundThrottling::disabled;
    else if (d.background_throttling == "suspend") record.background_throttling = framework::BackgroundThrottling::suspend;
    else if (d.background_throttling == "throttle") record.background_throttling = framework::BackgroundThrottling::throttle;
    return record;
}

// Copies each view into an owned string, keeping the generated order.
std::vector<std::string> texts(generated::Texts list) { return {list.begin(), list.end()}; }

framework::access::Scope scope_from(std::string_view json) {
    // The false argument turns exceptions off, so bad JSON gives a discarded value; that value is
    // not an object, so it ends in FatalError below.
    auto value = nlohmann::json::parse(json, nullptr, false);
    if (!value.is_object() || !value.contains("allow") || !value.contains("deny"))
        throw framework::FatalError("invalid compiled access scope " + text(json));
    return {value["allow"].get<std::vector<nlohmann::json>>(), value["deny"].get<std::vector<nlohmann::json>>()};
}

// Tables are filled first because permissions and groups are placed by table key. A permission or
// group naming an unknown table stops start-up.
framework::access::PermissionTables permission_tables() {
    framework::access::PermissionTables tables;
    for (const auto& t : generated::permission_tables) {
        framework::access::PermissionTable table;
        table.key = text(t.key);
        table.commands = texts(t.commands);
        // emplace keeps the first table when a key repeats; a later table with the same key is
        // dropped.
        tables.emplace(table.key, std::move(table));
    }
    auto table_of = [&](std::string_view key) -> framework::access::PermissionTable& {
        auto it = tables.find(key);
        if (it == tables.end()) throw framework::FatalError("compiled permission of the unknown table " + text(key));
        return it->second;
    };
    for (const auto& p : generated::permissions) {
        framework::access::Permission permission{text(p.id), texts(p.allow), texts(p.deny), std::nullopt};
        // An empty scope text means the permission has no scope.
        if (!p.scope.empty()) permission.scope = scope_from(p.scope);
        table_of(p.table).permissions.emplace(permission.id, std::move(permission));
    }
    for (const auto& g : generated::permission_groups) {
        framework::access::PermissionGroup group{text(g.id), text(g.description), texts(g.members)};
        auto& table = table_of(g.table);
        // A table's default group is assigned, so a later default replaces an earlier one. Other
        // groups go in by id, and for a repeated id the first one is kept.
        if (g.is_default) table.default_group = std::move(group);
        else table.groups.emplace(group.id, std::move(group));
    }
    return tables;
}

framework::access::ResolvedTables resolved_tables() {
    framework::access::ResolvedTables resolved;
    for (const auto& g : generated::access_grants) {
        // The denied flag picks the table. Grants are appended per command key in generated order,
        // so resolution order is kept.
        auto& into = g.denied ? resolved.denied : resolved.commands;
        framework::access::Grant grant;
        // A scope id of 0 means no scope, so scope_id stays unset.
        if (g.scope_id != 0) grant.scope_id = g.scope_id;
        grant.windows = texts(g.windows);
        grant.webviews = texts(g.webviews);
        grant.local = g.local;
        grant.remote_url = text(g.remote_url);
        into[text(g.command)].push_back(std::move(grant));
    }
    for (const auto& s : generated::command_scopes) resolved.scopes.emplace(s.id, scope_from(s.json));
    // Global scopes build up per component, one entry per generated row.
    for (const auto& s : generated::global_scopes) resolved.global_scopes[text(s.component)].push_back(scope_from(s.json));
    resolved.own_commands = generated::own_command_table;
    return resolved;
}

}  // namespace

framework::Context run_inner(framework::PageSource pages) {
    framework::Context context;
    framework::Config& config = context.config;
    config.product_name = text(generated::product_name);
    config.version = text(generated::version);
    config.identifier = text(generated::identifier);
    // A service origin that is not a bare https origin would give addresses
    // such as "https://host//": it stops the build like one that does not parse.
    auto service = service_root(generated::service_origin);
    // A service origin that is not accepted stops start-up with the message from service_root,
    // unchanged.
    if (!service) throw framework::FatalError(service.error().message);
    config.windows.push_back(main_window_record(*service));
    config.has_tray_icon = false;
    config.private_apis = true;
    config.component_globals = false;
    config.pages_folder = text(generated::pages_folder);
    for (std::size_t i = 0; i < generated::bundle_icon_count; ++i) config.bundle_icons.push_back(text(generated::bundle_icons[i]));
    nlohmann::ordered_json updater;
    updater["endpoints"] = nlohmann::ordered_json::array({service->href() + "desktop/latest.json"});
    updater["pubkey"] = text(generated::updater_pubkey);
    config.components["updater"] = std::move(updater);

    context.pages = std::move(pages);

    context.package.name = text(generated::package_name);
    context.package.version = parsed(framework::Version::parse(generated::package_version), "invalid package version");
    context.package.authors = text(generated::package_authors);
    context.package.description = text(generated::package_description);
    context.package.package_name = text(generated::package_crate_name);

    // Every window label pattern and remote URL pattern is parsed here; the
    // remote URL of the service's pages comes from the service origin setting.
    context.authority = parsed(framework::access::build_authority(permission_tables(), resolved_tables()),
                               "invalid access rules");

    // 32 by 32 pixels at 4 bytes each is 4096 bytes, which matches the array's size as passed
    // through sizeof.
    context.default_window_icon = framework::Icon{generated::default_window_icon, sizeof generated::default_window_icon, 32, 32};
    return context;
}

}  // namespace kestrova
