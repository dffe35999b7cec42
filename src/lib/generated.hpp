// Values compiled into each build of the application by the generator in
// tools/ (from config/, icons/ and www/, and the deployment settings). Each
// application target links one generated definition of these.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace kestrova::generated
