// The GTK 3 / WebKitGTK backend of the window framework. Callbacks here
// translate toolkit events and forward them; decisions live elsewhere.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>

#include "framework/app.hpp"
#include "framework/tasks.hpp"
#include "framework/gtk/bridge.hpp"
#include "framework/gtk/downloads.hpp"
#include "framework/gtk/main_loop.hpp"

namespace framework {

namespace {

constexpr const char* kPageScheme = "kestrova";

using gtk::queue;

std::string page_url_for(const WindowUrl& url) {
    switch (url.kind) {
        case WindowUrl::Kind::external:
        case WindowUrl::Kind::custom_scheme:
            return url.url ? url.url->href() : std::string("about:blank");
        case WindowUrl::Kind::app_path: {
            std::string path = url.path;
            if (!path.empty() && path.front() == '/') path.erase(0, 1);
            return std::string(kPageScheme) + "://localhost/" + path;
        }
    }
    return "about:blank";
}

// Features of the web engine that slow or stop the pages of a hidden window.
constexpr const char* kHiddenPageThrottling[] = {"HiddenPageDOMTimerThrottling", "HiddenPageCSSAnimationSuspension"};

}  // namespace

struct ShellWindow {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowPlan plan;
    bool load_failed = false;
};

class GtkBackend final : public Backend, public std::enable_shared_from_this<GtkBackend> {
public:
    GtkBackend(Context context, CommandHandler commands, std::optional<LinkOpenerComponent> opener,
               bool message_boxes)
        : context_(std::move(context)),
          commands_(std::move(commands)),
          opener_(opener),
          message_boxes_(message_boxes) {}

    void init_web_context();

    // ---- Backend ----
    const Context& context() const override { return context_; }

    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex_);
        return labels_.count(std::string(label)) > 0;
    }

    Result<void> window_request(const std::string& label, WindowRequest request) override {
        auto self = shared_from_this();
        queue([self, label, request = std::move(request)] { self->carry_out(label, request); });
        return {};
    }

    Result<void> build_window(WindowPlan plan) override {
        if (on_main_thread()) return build_on_main(std::move(plan));
        std::promise<Result<void>> done;
        auto answer = done.get_future();
        auto self = shared_from_this();
        queue([self, &done, plan = std::move(plan)]() mutable { done.set_value(self->build_on_main(std::move(plan))); });
        return answer.get();
    }

    Result<void> run_on_main_thread(std::function<void()> task) override {
        queue(std::move(task));
        return {};
    }

    Result<std::filesystem::path> app_config_dir() override {
        std::filesystem::path base;
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
            base = xdg;
        } else {
            const char* home = std::getenv("HOME");
            if (!home || *home != '/') {
                const passwd* pw = getpwuid(getuid());
                home = pw ? pw->pw_dir : nullptr;
            }
            if (!home || *home != '/') return Error{"unable to determine the user's configuration directory"};
            base = std::filesystem::path(home) / ".config";
        }
        return base / context_.config.identifier;
    }

    Result<PhysicalPosition> cursor_position() override {
        return on_main([]() -> Result<PhysicalPosition> {
            GdkDisplay* display = gdk_display_get_default();
            GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return Error{"no pointer device"};
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
            double scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
            return PhysicalPosition{x * scale, y * scale};
        });
    }

    Result<std::optional<Monitor>> monitor_from_point(double x, double y) override {
        return on_main([x, y]() -> Result<std::optional<Monitor>> {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return Error{"no display"};
            // GDK works in logical pixels: find the monitor whose physical
            // area holds the point.
            for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
                GdkMonitor* m = gdk_display_get_monitor(display, i);
                GdkRectangle geometry;
                gdk_monitor_get_geometry(m, &geometry);
                double s = gdk_monitor_get_scale_factor(m);
                if (x >= geometry.x * s && x < (geometry.x + geometry.width) * s && y >= geometry.y * s &&
                    y < (geometry.y + geometry.height) * s)
                    return std::optional<Monitor>(describe(m));
            }
            return std::optional<Monitor>{};
        });
    }

    Result<std::optional<Monitor>> primary_monitor() override {
        return on_main([]() -> Result<std::optional<Monitor>> {
            GdkDisplay* display = gdk_display_get_default();
            if (!display) return Error{"no display"};
            GdkMonitor* m = gdk_display_get_primary_monitor(display);
            if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
            if (!m) return std::optional<Monitor>{};
            return std::optional<Monitor>(describe(m));
        });
    }

    Result<bool> message_box(MessageBox box) override {
        if (!message_boxes_) return Error{"the message-box component is not registered"};
        return on_main([box = std::move(box)]() -> Result<bool> { return run_message_box(box); });
    }

    Result<void> open_url(std::string_view url) override {
        if (!opener_) return Error{"the link-opener component is not registered"};
        std::string text(url);
        return on_main([text]() -> Result<void> {
            GError* error = nullptr;
            if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
                std::string message = error ? error->message : "no default handler";
                g_clear_error(&error);
                return Error{message};
            }
            return {};
        });
    }

    Result<void> reveal_item(const std::filesystem::path& path) override {
        if (!opener_) return Error{"the link-opener component is not registered"};
        std::error_code ec;
        if (path.empty() || !std::filesystem::exists(path, ec)) return Error{"no such file: " + path.string()};
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus) {
            std::string message = error ? error->message : "no session bus";
            g_clear_error(&error);
            return Error{message};
        }
        gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
        const gchar* uris[] = {uri, nullptr};
        // The file manager answers when it has shown the folder; nothing
        // waits for that, so the main loop is never held up by it.
        // The pending call holds the connection until the answer is in;
        // without it the shared connection could close before the call is sent.
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer) {
                if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
                    g_variant_unref(reply);
                g_object_unref(source);
            },
            nullptr);
        g_free(uri);
        return {};
    }

    [[noreturn]] void restart() override {
        char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
        execv("/proc/self/exe", argv);
        fail(std::string("failed to restart the application: ") + std::strerror(errno));
    }

    // ---- main-thread side ----
    Result<void> build_on_main(WindowPlan plan);
    void carry_out(const std::string& label, const WindowRequest& request);
    void window_destroyed(ShellWindow* shell);
    ShellWindow* find_by_view(WebKitWebView* view);

    void dispatch_command(ShellWindow* shell, const std::string& page_url, bridge::Call call);

    const Context& context_ref() const { return context_; }
    WebKitWebContext* web_context() const { return web_context_; }

private:
    template <class F>
    auto on_main(F fn) -> decltype(fn()) {
        if (on_main_thread()) return fn();
        std::promise<decltype(fn())> done;
        auto answer = done.get_future();
        queue([&] { done.set_value(fn()); });
        return answer.get();
    }

    static Monitor describe(GdkMonitor* m) {
        GdkRectangle area;
        gdk_monitor_get_workarea(m, &area);
        int s = gdk_monitor_get_scale_factor(m);
        return Monitor{double(s), area.x * s, area.y * s, std::uint32_t(area.width * s),
                       std::uint32_t(area.height * s)};
    }

    static Result<bool> run_message_box(const MessageBox& box) {
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                                   box.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        if (box.buttons) {
            gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->second.c_str(), GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), box.buttons->first.c_str(), GTK_RESPONSE_ACCEPT);
        } else {
            gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_ACCEPT);
        }
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return response == GTK_RESPONSE_ACCEPT;
    }

    Context context_;
    CommandHandler commands_;
    std::optional<LinkOpenerComponent> opener_;
    bool message_boxes_;
    WebKitWebContext* web_context_ = nullptr;

    std::mutex mutex_;                          // guards labels_
    std::map<std::string, ShellWindow*> labels_;  // read from any thread, written on the main thread
};

// ---- windows ------------------------------------------------------------------

namespace {

GtkBackend* backend_of(gpointer data) { return static_cast<GtkBackend*>(data); }

struct ShellRef {
    GtkBackend* backend;
    ShellWindow* shell;
};

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* ref = static_cast<ShellRef*>(data);
    ShellWindow* shell = ref->shell;
    if (event == WEBKIT_LOAD_STARTED) shell->load_failed = false;
    if (!shell->plan.on_page_load) return;
    PageLoadEvent kind;
    if (event == WEBKIT_LOAD_COMMITTED) {
        kind = PageLoadEvent::started;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        if (shell->load_failed) return;  // a failed load has no finished event
        kind = PageLoadEvent::finished;
    } else {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    auto url = Url::parse(uri ? uri : "");
    if (!url) return;
    Window window(AppHandle(ref->backend->shared_from_this()), shell->label);
    shell->plan.on_page_load(window, *url, kind);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<ShellRef*>(data)->shell->load_failed = true;
    // Handled: the engine's own error page would report a finished load of
    // the failed address.
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* ref = static_cast<ShellRef*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto url = Url::parse(uri ? uri : "");
    // No handler, or an address that does not parse: no window.
    if (!url || !ref->shell->plan.on_new_window) return nullptr;
    NewWindowFeatures features;
    ref->shell->plan.on_new_window(*url, features);
    // The framework makes no second window: every answer ends here.
    return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    bool attachment = false;
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
        attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    }
    if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { return FALSE; }

void on_destroy(GtkWidget*, gpointer data) {
    auto* ref = static_cast<ShellRef*>(data);
    ref->backend->window_destroyed(ref->shell);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    const Context& context = backend_of(data)->context_ref();
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<std::string> page;
    if (context.pages.lookup) page = context.pages.lookup(path ? path : "");
    if (!page) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "page not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::string(std::move(*page));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes->data(), gssize(bytes->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "page", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

void GtkBackend::init_web_context() {
    web_context_ = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web_context_, kPageScheme, serve_page, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    downloads::attach(web_context_, [this](WebKitWebView* view) -> DownloadHandler* {
        ShellWindow* shell = find_by_view(view);
        return shell && shell->plan.on_download ? &shell->plan.on_download : nullptr;
    });
}

ShellWindow* GtkBackend::find_by_view(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    for (auto& [label, shell] : labels_)
        if (shell->view == view) return shell;
    return nullptr;
}

Result<void> GtkBackend::build_on_main(WindowPlan plan) {
    const WindowOptions& o = plan.options;
    {
        std::lock_guard lock(mutex_);
        if (labels_.count(o.label)) return Error{"a window with label `" + o.label + "` already exists"};
    }
    auto* shell = new ShellWindow{o.label, nullptr, nullptr, std::move(plan), false};
    const WindowOptions& opts = shell->plan.options;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell->window = window;
    gtk_window_set_title(GTK_WINDOW(window), opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), int(opts.width), int(opts.height));
    if (opts.min_width || opts.min_height || opts.max_width || opts.max_height) {
        GdkGeometry hints{};
        int mask = 0;
        if (opts.min_width || opts.min_height) {
            hints.min_width = int(opts.min_width.value_or(0));
            hints.min_height = int(opts.min_height.value_or(0));
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (opts.max_width || opts.max_height) {
            hints.max_width = opts.max_width ? int(*opts.max_width) : G_MAXINT;
            hints.max_height = opts.max_height ? int(*opts.max_height) : G_MAXINT;
            mask |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GdkWindowHints(mask));
    }
    if (!opts.resizable) {
        gtk_widget_set_size_request(window, int(opts.width), int(opts.height));
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window), opts.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), opts.always_on_top);
    if (opts.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window));
    if (!opts.focused) gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    if (!opts.minimizable || !opts.maximizable) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    if (opts.x && opts.y) gtk_window_move(GTK_WINDOW(window), int(*opts.x), int(*opts.y));
    if (opts.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    const Icon& icon = context_.default_window_icon;
    if (icon.rgba && icon.size == std::size_t(icon.width) * icon.height * 4) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                     int(icon.height), int(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& script : shell->plan.main_frame_scripts) {
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }
    auto self = shared_from_this();
    bridge::install(content, [self, shell](bridge::Call call) {
        // Only the main frame's page can reach the bridge, so the page's
        // address is the web view's.
        const char* uri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
        self->dispatch_command(shell, uri ? uri : "", std::move(call));
    });

    WebKitSettings* settings = webkit_settings_new();
    // A transparent window is small and drawn once: without the GL
    // compositor its first frame shows at once, where the compositor keeps a
    // software-rendered one blank for seconds.
    if (opts.transparent) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (opts.background_throttling.value_or(BackgroundThrottling::throttle) == BackgroundThrottling::disabled) {
        WebKitFeatureList* features = webkit_settings_get_all_features();
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* feature = webkit_feature_list_get(features, i);
            for (const char* id : kHiddenPageThrottling)
                if (g_strcmp0(webkit_feature_get_identifier(feature), id) == 0)
                    webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
        webkit_feature_list_unref(features);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                              "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    shell->view = view;

    if (opts.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    } else if (opts.background_color) {
        const Rgba& c = *opts.background_color;
        GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view, &color);
        gchar* css = g_strdup_printf("window { background-color: rgba(%d, %d, %d, %g); }", c.r, c.g, c.b, c.a / 255.0);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
        g_free(css);
    }

    auto* ref = new ShellRef{this, shell};
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), ref);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), ref);
    g_signal_connect(view, "create", G_CALLBACK(on_create), ref);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), ref);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), ref);
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), ref,
                          [](gpointer data, GClosure*) { delete static_cast<ShellRef*>(data); }, GConnectFlags(0));

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    {
        std::lock_guard lock(mutex_);
        labels_[shell->label] = shell;
    }
    webkit_web_view_load_uri(view, page_url_for(opts.url).c_str());
    if (opts.visible) gtk_widget_show_all(window);
    return {};
}

void GtkBackend::window_destroyed(ShellWindow* shell) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        auto it = labels_.find(shell->label);
        if (it != labels_.end() && it->second == shell) labels_.erase(it);
        last = labels_.empty();
    }
    delete shell;
    // The application ends when its last shell window has closed.
    if (last && gtk_main_level() > 0) gtk_main_quit();
}

void GtkBackend::carry_out(const std::string& label, const WindowRequest& request) {
    ShellWindow* shell;
    {
        std::lock_guard lock(mutex_);
        auto it = labels_.find(label);
        if (it == labels_.end()) return;
        shell = it->second;
    }
    GtkWindow* window = GTK_WINDOW(shell->window);
    switch (request.kind) {
        case WindowRequest::Kind::eval:
            webkit_web_view_evaluate_javascript(shell->view, request.text.c_str(), gssize(request.text.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
            break;
        case WindowRequest::Kind::navigate:
            webkit_web_view_load_uri(shell->view, request.text.c_str());
            break;
        case WindowRequest::Kind::show:
            gtk_widget_show_all(shell->window);
            break;
        case WindowRequest::Kind::set_focus:
            gtk_window_present(window);
            gtk_widget_grab_focus(GTK_WIDGET(shell->view));
            break;
        case WindowRequest::Kind::unminimize:
            gtk_window_deiconify(window);
            break;
        case WindowRequest::Kind::request_attention:
            gtk_window_set_urgency_hint(window, TRUE);
            break;
        case WindowRequest::Kind::close:
            gtk_widget_destroy(shell->window);
            break;
    }
}

void GtkBackend::dispatch_command(ShellWindow* shell, const std::string& page_url, bridge::Call call) {
    Window window(AppHandle(shared_from_this()), shell->label);
    const auto& allows = context_.authority.allows;
    if (!allows || !allows(shell->label, page_url, call.command)) {
        call.reply.send(Error{"command " + call.command + " not allowed on window \"" + shell->label + "\""});
        return;
    }
    Invoke invoke{call.command, std::move(call.args), window, call.reply};
    if (!commands_ || !commands_(invoke)) invoke.reject("command " + invoke.command + " not found");
}

// ---- application ------------------------------------------------------------------

struct App::Impl {
    std::shared_ptr<GtkBackend> backend;
    SetupHook setup;
};

AppBuilder& AppBuilder::component(MessageBoxComponent c) {
    message_box_ = c;
    return *this;
}
AppBuilder& AppBuilder::component(LinkOpenerComponent c) {
    link_opener_ = c;
    return *this;
}
AppBuilder& AppBuilder::command_handler(CommandHandler handler) {
    command_handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Result<App> AppBuilder::build(Context context) {
    mark_main_thread();
    if (!gtk_init_check(nullptr, nullptr)) return Error{"failed to initialise GTK: cannot open the display"};
    auto backend = std::make_shared<GtkBackend>(std::move(context), command_handler_, link_opener_,
                                                message_box_.has_value());
    if (backend->context().pages.setup) backend->context().pages.setup();
    backend->init_web_context();
    return App(std::make_shared<App::Impl>(App::Impl{std::move(backend), setup_}));
}

AppHandle App::handle() const { return AppHandle(impl_->backend); }

void App::run() {
    mark_main_thread();
    auto impl = impl_;
    queue([impl] {
        if (!impl->setup) return;
        auto result = impl->setup(AppHandle(impl->backend));
        if (!result) fail("error while running the setup hook: " + result.error().message);
    });
    gtk_main();
    end_process(0);
}

}  // namespace framework
