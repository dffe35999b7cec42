// The built-in application context, assembled from the generated values.
#include <stdexcept>

#include "framework/tasks.hpp"
#include "lib/generated.hpp"
#include "lib/internal.hpp"

namespace kestrova {

namespace {

template <class T>
T parsed(framework::Result<T> result, std::string_view what) {
    if (!result) throw framework::FatalError(std::string(what) + ": " + result.error().message);
    return std::move(result).value();
}

std::string text(std::string_view v) { return std::string(v); }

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
    if (d.background_throttling == "disabled") record.background_throttling = framework::BackgroundThrottling::disabled;
    else if (d.background_throttling == "suspend") record.background_throttling = framework::BackgroundThrottling::suspend;
    else if (d.background_throttling == "throttle") record.background_throttling = framework::BackgroundThrottling::throttle;
    return record;
}

// Until the access rules are compiled in, the program's own commands are
// open to the built-in pages only.
bool built_in_pages_only(std::string_view, const std::string& page_url, std::string_view) {
    auto url = framework::Url::parse(page_url);
    return url && url->scheme() == "kestrova";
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

    context.authority.allows = built_in_pages_only;

    context.default_window_icon = framework::Icon{generated::default_window_icon, sizeof generated::default_window_icon, 32, 32};
    return context;
}

}  // namespace kestrova
