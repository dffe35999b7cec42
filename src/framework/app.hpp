// The window framework's public face: application handle, shell windows by
// label, window requests from any thread, page commands, screens, message
// boxes and the link opener. No toolkit types appear here; a backend
// (GTK/WebKitGTK in src/framework/gtk, a recording one for tests) plugs in
// behind the Backend interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/context.hpp"
#include "framework/result.hpp"
#include "framework/url.hpp"

namespace framework {

class AppHandle;
class Window;

// ---- window requests -------------------------------------------------------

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

// ---- screens ---------------------------------------------------------------

struct PhysicalPosition {
    double x = 0, y = 0;
};

struct Monitor {
    double scale_factor = 1;
    // Work area in physical pixels.
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// ---- message boxes -----------------------------------------------------------

struct MessageBox {
    std::string title;
    std::string message;
    // Empty: one "OK" button. Otherwise the accepting and declining labels.
    std::optional<std::pair<std::string, std::string>> buttons;
};

// ---- page commands -----------------------------------------------------------

using CommandArgs = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Reply {
    // Answers the page's call once; later answers are ignored.
    std::function<void(Result<nlohmann::json>)> send;
};

// ---- backend -----------------------------------------------------------------

class Backend {
public:
    virtual ~Backend() = default;
    virtual const Context& context() const = 0;
    virtual bool has_window(std::string_view label) = 0;
    // Queues a request to the main loop, in the order asked; never waits.
    virtual Result<void> window_request(const std::string& label, WindowRequest request) = 0;
    // Builds a window; from another thread the build is carried out on the
    // main thread and the caller waits for it.
    virtual Result<void> build_window(WindowPlan plan) = 0;
    virtual Result<void> run_on_main_thread(std::function<void()> task) = 0;
    virtual Result<std::filesystem::path> app_config_dir() = 0;
    virtual Result<PhysicalPosition> cursor_position() = 0;
    virtual Result<std::optional<Monitor>> monitor_from_point(double x, double y) = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    // Blocks the calling thread until the box is closed; true when the
    // accepting button closed it.
    virtual Result<bool> message_box(MessageBox box) = 0;
    virtual Result<void> open_url(std::string_view url) = 0;
    virtual Result<void> reveal_item(const std::filesystem::path& path) = 0;
    [[noreturn]] virtual void restart() = 0;
};

// A cheap, copyable handle usable from any thread.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

    const Context& context() const { return backend_->context(); }
    std::optional<Window> get_window(std::string_view label) const;
    Result<void> run_on_main_thread(std::function<void()> task) const {
        return backend_->run_on_main_thread(std::move(task));
    }
    Result<std::filesystem::path> app_config_dir() const { return backend_->app_config_dir(); }
    Result<PhysicalPosition> cursor_position() const { return backend_->cursor_position(); }
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) const {
        return backend_->monitor_from_point(x, y);
    }
    Result<std::optional<Monitor>> primary_monitor() const { return backend_->primary_monitor(); }
    Result<bool> message_box(MessageBox box) const { return backend_->message_box(std::move(box)); }
    Result<void> open_url(std::string_view url) const { return backend_->open_url(url); }
    Result<void> reveal_item(const std::filesystem::path& path) const { return backend_->reveal_item(path); }
    [[noreturn]] void restart() const { backend_->restart(); }

    Backend& backend() const { return *backend_; }

private:
    std::shared_ptr<Backend> backend_;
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
    Result<void> request_user_attention() const {
        return request({WindowRequest::Kind::request_attention, {}});
    }
    Result<void> close() const { return request({WindowRequest::Kind::close, {}}); }

private:
    Result<void> request(WindowRequest r) const { return app_.backend().window_request(label_, std::move(r)); }
    AppHandle app_;
    std::string label_;
};

inline std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!backend_->has_window(label)) return std::nullopt;
    return Window(*this, std::string(label));
}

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

// One page-command call as the dispatcher sees it.
struct Invoke {
    std::string command;
    CommandArgs args;
    Window window;
    Reply reply;

    AppHandle app() const { return window.app(); }
    // The member `name` of a JSON object argument as text, or the argument
    // error to answer with.
    Result<std::string> string_arg(std::string_view name) const;
    void resolve(nlohmann::json value) const { reply.send(std::move(value)); }
    void reject(std::string message) const { reply.send(Error{std::move(message)}); }
};

using CommandHandler = std::function<bool(Invoke&)>;
using SetupHook = std::function<Result<void>(AppHandle)>;

// ---- components and the application builder ----------------------------------

struct MessageBoxComponent {};
struct LinkOpenerComponent {
    bool open_links_automatically = true;
};

class App;

class AppBuilder {
public:
    AppBuilder& component(MessageBoxComponent c);
    AppBuilder& component(LinkOpenerComponent c);
    AppBuilder& command_handler(CommandHandler handler);
    AppBuilder& setup(SetupHook hook);

    // Builds the GTK application from the context.
    Result<App> build(Context context);

private:
    friend class App;
    std::optional<MessageBoxComponent> message_box_;
    std::optional<LinkOpenerComponent> link_opener_;
    CommandHandler command_handler_;
    SetupHook setup_;
};

class App {
public:
    // Runs the main loop on the calling (main) thread; the process ends there.
    [[noreturn]] void run();
    AppHandle handle() const;

    struct Impl;
    explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace framework

namespace framework {

// The address under which the framework serves the built-in page `path`
// (for instance "/index.html").
Url built_in_page_url(std::string_view path);

}  // namespace framework
