// The main window as the toolkit builds it from the product's main window
// record: its minimum size, its background colour and its switch that keeps
// hidden pages running at full speed, read back from the real GTK window
// and web view.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <cstdint>
#include <cstring>

#include "framework/app.hpp"
#include "gtk_app.hpp"
#include "lib/pages.hpp"
#include "lib/internal.hpp"
#include "main_loop.hpp"
#include "main_window/main_window.hpp"

namespace {

using testing_support::pump_until;
using testing_support::toplevel_titled;

void find_web_view(GtkWidget* widget, gpointer found) {
    if (WEBKIT_IS_WEB_VIEW(widget)) *static_cast<WebKitWebView**>(found) = WEBKIT_WEB_VIEW(widget);
    else if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), find_web_view, found);
}

// The colour of the middle pixel of the widget as it draws itself. Drawn
// off the screen: other tests' windows on the same display may cover it there.
std::optional<std::array<int, 3>> middle_pixel(GtkWidget* widget) {
    if (!gtk_widget_get_mapped(widget)) return std::nullopt;
    const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    if (width <= 0 || height <= 0) return std::nullopt;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(widget, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const unsigned char* row = cairo_image_surface_get_data(surface) + (height / 2) * cairo_image_surface_get_stride(surface);
    std::uint32_t pixel;
    std::memcpy(&pixel, row + (width / 2) * 4, sizeof pixel);
    cairo_surface_destroy(surface);
    return std::array<int, 3>{static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
                              static_cast<int>(pixel & 0xff)};
}

bool feature_enabled(WebKitSettings* settings, const char* id, bool& known) {
    bool enabled = false;
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), id) == 0) {
            known = true;
            enabled = webkit_settings_get_feature_enabled(settings, feature);
        }
    }
    webkit_feature_list_unref(features);
    return enabled;
}

TEST(MainWindowInGtk, TakesTheRecordsMinimumSizeBackgroundAndFullSpeedWhenHidden) {
    // The product's context, with the main window showing a page that paints
    // nothing of its own, so that the window's background shows through.
    framework::Context context = kestrova::run_inner(kestrova::builtin_page_source());
    ASSERT_FALSE(context.config.windows.empty());
    context.config.windows[0].url = {framework::WindowUrl::Kind::app_path, "empty.html", std::nullopt};
    context.pages.lookup = [](std::string_view path) -> std::optional<std::string> {
        if (path == "/empty.html") return std::string("<!doctype html><title>empty</title>");
        return std::nullopt;
    };
    framework::AppHandle app = testing_support::build_app(std::move(context));

    ASSERT_TRUE(main_window::create(app, std::chrono::hours(1)).ok());
    GtkWindow* window = nullptr;
    ASSERT_TRUE(pump_until([&] { return (window = toplevel_titled("Kestrova")) && gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    WebKitWebView* view = nullptr;
    find_web_view(GTK_WIDGET(window), &view);
    ASSERT_NE(view, nullptr);

    // A request for a smaller window stops at the minimum size, 360 x 560.
    gtk_window_resize(window, 100, 100);
    int width = 0, height = 0;
    EXPECT_TRUE(pump_until([&] {
        gtk_window_get_size(window, &width, &height);
        return width == 360 && height == 560;
    })) << width << " x " << height;

    // The background, #f9fafb, where the page paints nothing.
    GdkRGBA colour{};
    webkit_web_view_get_background_color(view, &colour);
    EXPECT_EQ(std::lround(colour.red * 255), 249);
    EXPECT_EQ(std::lround(colour.green * 255), 250);
    EXPECT_EQ(std::lround(colour.blue * 255), 251);
    EXPECT_EQ(colour.alpha, 1.0);
    pump_until([&] { return webkit_web_view_get_estimated_load_progress(view) == 1.0; });
    std::optional<std::array<int, 3>> pixel;
    EXPECT_TRUE(pump_until([&] { return (pixel = middle_pixel(GTK_WIDGET(view))) == std::array<int, 3>{249, 250, 251}; }))
        << (pixel ? std::to_string((*pixel)[0]) + "," + std::to_string((*pixel)[1]) + "," + std::to_string((*pixel)[2])
                  : std::string("no pixel"));

    // Timers and animations of a hidden page are not slowed down, as the
    // engine does by default.
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    WebKitSettings* defaults = webkit_settings_new();
    for (const char* feature : {"HiddenPageDOMTimerThrottling", "HiddenPageCSSAnimationSuspension"}) {
        bool known = false;
        EXPECT_TRUE(feature_enabled(defaults, feature, known)) << feature;
        EXPECT_FALSE(feature_enabled(settings, feature, known)) << feature;
        EXPECT_TRUE(known) << feature;
    }
    g_object_unref(defaults);
}

}  // namespace
