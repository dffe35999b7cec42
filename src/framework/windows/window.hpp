// Shell windows: built from a window record or from options, reached by
// label, with window requests that may be made from any thread and are
// carried out on the main thread in the order asked.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/context.hpp"
#include "framework/base/result.hpp"
#include "framework/base/url.hpp"

namespace framework {

class Window;

struct WindowRequest {
    enum class Kind { eval, navigate, show, set_focus, unminimize, request_attention, close };
    Kind kind;
    std::string text;  // the script for eval, the URL for navigate
};

// ---- handlers --------------------------------------------------------------

enum class PageLoadEvent { started, finished };

struct NewWindowFeatures {
    std::optional<double> x, y, width, height;
};

enum class NewWindowResponse { deny, allow };

struct DownloadEvent {
    enum class Kind { requested, finished };
    Kind kind;
    Url url;
    // requested: the destination the web view proposes; the handler may change it.
    std::filesystem::path destination;
    // finished: the path the file was saved to, when the web view reports one.
    std::optional<std::filesystem::path> path;
    bool success = false;
};

using PageLoadHandler = std::function<void(Window&, const Url&, PageLoadEvent)>;
using NewWindowHandler = std::function<NewWindowResponse(const Url&, const NewWindowFeatures&)>;
using DownloadHandler = std::function<bool(DownloadEvent&)>;

// ---- windows ---------------------------------------------------------------

struct WindowOptions {
    std::string label;
    WindowUrl url;
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;  // logical pixels
    bool resizable = true, minimizable = true, maximizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool focused = true;
    bool visible = true;
    bool visible_on_all_workspaces = false;
    bool shadow = true;
    bool accept_first_mouse = false;
    std::optional<Rgba> background_color;
    std::optional<BackgroundThrottling> background_throttling;
};

// What a backend needs to build one shell window.
struct WindowPlan {
    WindowOptions options;
    std::vector<std::string> main_frame_scripts;  // document-start, main frame only
    PageLoadHandler on_page_load;
    NewWindowHandler on_new_window;
    DownloadHandler on_download;
};

// A shell window, reached by label. Requests may be made from any thread;
// they are queued to the main loop in the order asked and never awaited.
class Window {
public:
    Window(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}

    const std::string& label() const { return label_; }
    const AppHandle& app() const { return app_; }

    Result<void> eval(std::string script) const { return request({WindowRequest::Kind::eval, std::move(script)}); }
    Result<void> navigate(const Url& url) const { return request({WindowRequest::Kind::navigate, url.href()}); }
    Result<void> show() const { return request({WindowRequest::Kind::show, {}}); }
    Result<void> set_focus() const { return request({WindowRequest::Kind::set_focus, {}}); }
    Result<void> unminimize() const { return request({WindowRequest::Kind::unminimize, {}}); }
    // Brings the window forward: un-minimised, shown and focused.
    Result<void> bring_forward() const {
        if (auto r = unminimize(); !r) return r;
        if (auto r = show(); !r) return r;
        return set_focus();
    }
    Result<void> request_user_attention() const {
        return request({WindowRequest::Kind::request_attention, {}});
    }
    Result<void> close() const { return request({WindowRequest::Kind::close, {}}); }

private:
    Result<void> request(WindowRequest r) const;
    AppHandle app_;
    std::string label_;
};

class WindowBuilder {
public:
    // A builder carrying all of a record's window and web-view settings.
    static Result<WindowBuilder> from_record(const AppHandle& app, const WindowRecord& record);
    static WindowBuilder from_options(const AppHandle& app, WindowOptions options);

    WindowBuilder& main_frame_script(std::string script);
    WindowBuilder& on_page_load(PageLoadHandler handler);
    WindowBuilder& on_new_window(NewWindowHandler handler);
    WindowBuilder& on_download(DownloadHandler handler);

    const WindowPlan& plan() const { return plan_; }

    // Builds the window and its web view, which starts loading its URL.
    Result<Window> build();

private:
    WindowBuilder(AppHandle app, WindowOptions options) : app_(std::move(app)) { plan_.options = std::move(options); }
    AppHandle app_;
    WindowPlan plan_;
};

// The address under which the framework serves the built-in page `path`
// (for instance "/index.html").
Url built_in_page_url(std::string_view path);

}  // namespace framework
