// The built-in application context: everything the program knows that is
// compiled in, handed whole to the framework when the application is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/pages/access.hpp"
#include "framework/base/semver.hpp"
#include "framework/base/url.hpp"

namespace framework {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class BackgroundThrottling { disabled, suspend, throttle };

// Where a window's page comes from.
struct WindowUrl {
    enum class Kind { external, app_path, custom_scheme };
    Kind kind = Kind::app_path;
    std::string path;          // app_path: a built-in page path such as "index.html"
    std::optional<Url> url;    // external and custom_scheme
};

struct WindowRecord {
    std::string label = "main";
    bool create = true;
    WindowUrl url;
    std::string title = "";
    double width = 800, height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool fullscreen = false;
    bool resizable = true;
    std::optional<Rgba> background_color;
    std::optional<BackgroundThrottling> background_throttling;
};

struct SecuritySettings {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool dangerous_disable_asset_csp_modification = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    bool isolation = false;
    std::map<std::string, std::string> headers;
    std::vector<std::string> capabilities;  // empty: every access rule of the build
};

struct Config {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowRecord> windows;
    SecuritySettings security;
    bool has_tray_icon = false;
    bool private_apis = false;
    bool component_globals = false;
    std::string pages_folder;
    std::vector<std::string> bundle_icons;
    // Component name to its configuration object, keys in written order.
    std::map<std::string, nlohmann::ordered_json> components;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Icon {
    const std::uint8_t* rgba = nullptr;
    std::size_t size = 0;
    std::uint32_t width = 0, height = 0;
};

// The built-in pages as the framework serves them.
struct PageSource {
    std::function<void()> setup;
    std::function<std::optional<std::string>(std::string_view path)> lookup;
    std::function<std::vector<std::string>()> list;
    std::function<std::vector<std::string>()> csp_hashes;
};

// Decides which page may call which command: the components' permission
// tables and the resolved access tables, never changed once built.
using AccessAuthority = access::Authority;

struct Context {
    Config config;
    PackageInfo package;
    std::optional<Icon> app_icon;
    Icon default_window_icon;
    AccessAuthority authority;
    PageSource pages;
};

}  // namespace framework
