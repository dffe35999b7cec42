// Values compiled into each build of the application by the generator in
// tools/ (from config/, icons/ and www/, and the deployment settings). Each
// application target links one generated definition of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrova::generated {

struct WindowRecordData {
    std::string_view label;
    bool create;
    std::string_view url;  // the service origin followed by "/", unparsed
    std::string_view title;
    double width, height;
    double min_width, min_height;
    std::uint8_t background_color[4];  // r, g, b, a
    std::string_view background_throttling;  // "disabled", "suspend" or "throttle"
};

struct CompressedPage {
    std::string_view key;     // "/index.html"
    std::string_view brotli;  // the page, Brotli-compressed
};

// The configuration record.
extern const std::string_view product_name;
extern const std::string_view version;
extern const std::string_view identifier;
extern const std::string_view pages_folder;
extern const std::string_view bundle_icons[];
extern const std::size_t bundle_icon_count;
extern const WindowRecordData main_window;

// Deployment settings, exactly as given to the build (not validated).
extern const std::string_view service_origin;
extern const std::string_view updater_endpoint;  // service_origin + "/desktop/latest.json"
extern const std::string_view updater_pubkey;

// Package information.
extern const std::string_view package_name;       // "Kestrova"
extern const std::string_view package_version;    // "0.1.3"
extern const std::string_view package_authors;    // ""
extern const std::string_view package_description;
extern const std::string_view package_crate_name; // "kestrova-macos"

// The built-in pages.
extern const CompressedPage pages[];
extern const std::size_t page_count;

// icons/32x32.png decoded: 32 x 32 RGBA, 8 bits per channel.
extern const std::uint8_t default_window_icon[4096];

// The components' permission tables, as config/permissions/ holds them.
using Texts = std::span<const std::string_view>;

struct PermissionTableData {
    std::string_view key;
    Texts commands;
};

struct PermissionData {
    std::string_view table;
    std::string_view id;
    Texts allow, deny;
    std::string_view scope;  // {"allow":[...],"deny":[...]}, or empty: no scope
};

struct PermissionGroupData {
    std::string_view table;
    std::string_view id;
    std::string_view description;
    Texts members;
    bool is_default;  // the table's default group
};

extern const std::span<const PermissionTableData> permission_tables;
extern const std::span<const PermissionData> permissions;
extern const std::span<const PermissionGroupData> permission_groups;

// The access rules of config/access/, resolved: every grant of the resolved
// command table and of the denied-command table, keys in byte order and
// each key's grants in resolution order.
struct GrantData {
    std::string_view command;  // the command key
    bool denied;               // a row of the denied-command table
    std::uint64_t scope_id;    // 0: no scope
    Texts windows, webviews;   // label patterns
    bool local;                // false: remote, matched by remote_url
    std::string_view remote_url;
};

struct ScopeData {
    std::uint64_t id;
    std::string_view json;  // {"allow":[...],"deny":[...]}
};

struct GlobalScopeData {
    std::string_view component;
    std::string_view json;
};

extern const std::span<const GrantData> access_grants;
extern const std::span<const ScopeData> command_scopes;
extern const std::span<const GlobalScopeData> global_scopes;
extern const bool own_command_table;

}  // namespace kestrova::generated
