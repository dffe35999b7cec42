// Shell windows and their web views: building them from a plan, carrying
// out window requests, and translating the web view's signals.
#include <cstring>

#include "framework/pages/caller.hpp"
#include "framework/gtk/backend.hpp"

namespace framework {

namespace {

// Features of the web engine that slow or stop the pages of a hidden window.
constexpr const char* kHiddenPageThrottling[] = {"HiddenPageDOMTimerThrottling", "HiddenPageCSSAnimationSuspension"};

}  // namespace

// Maps a window URL to the address its view loads: external and custom-scheme addresses as
// written, or about:blank when unset, and app paths under the built-in scheme; for example, both
// "/index.html" and "index.html" become built_in_page_url("/index.html").
std::string gtk::page_url_for(const WindowUrl& url) {
    switch (url.kind) {
        case WindowUrl::Kind::external:
        case WindowUrl::Kind::custom_scheme:
            return url.url ? url.url->href() : std::string("about:blank");
        case WindowUrl::Kind::app_path: {
            std::string path = url.path;
            // Strips one leading slash so the path is joined to "/" exactly once.
            if (!path.empty() && path.front() == '/') path.erase(0, 1);
            return built_in_page_url("/" + path).href();
        }
    }
    // Reached only if kind holds a value outside the listed kinds.
    return "about:blank";
}


// Label test under the mutex, usable from any thread.
bool GtkBackend::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return labels_.count(std::string(label)) > 0;
}

// Queues the request for the main loop and returns at once: success means only that the request
// was queued, and a label that is gone by the time it runs is dropped in carry_out.
Result<void> GtkBackend::window_request(const std::string& label, WindowRequest request) {
    // The shared pointer keeps the backend alive until the queued work runs.
    auto self = shared_from_this();
    gtk::queue([self, label, request = std::move(request)] { self->carry_out(label, request); });
    return {};
}

// Unlike window_request, this waits for the main thread and returns build_on_main's result, such
// as the duplicate-label error.
Result<void> GtkBackend::build_window(WindowPlan plan) {
    auto self = shared_from_this();
    return on_main([self, plan = std::move(plan)]() mutable { return self->build_on_main(std::move(plan)); });
}

namespace {

// Signal data for one shell window, shared by all of its handlers and deleted by the destroy
// handler's closure notify.
struct ShellRef {
    GtkBackend* backend;
    ShellWindow* shell;
};

// Keeps the shell's load state current and forwards committed and finished loads to the plan's
// on_page_load.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* ref = static_cast<ShellRef*>(data);
    ShellWindow* shell = ref->shell;
    // A new load clears the failure flag so that its finished event is reported again.
    if (event == WEBKIT_LOAD_STARTED) shell->load_failed = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* committed = webkit_web_view_get_uri(view);
        // The committed address is what decide_navigation checks targets against, so it is updated
        // even when no handler is set.
        shell->committed = committed_page(committed ? committed : "");
    }
    if (!shell->plan.on_page_load) return;
    PageLoadEvent kind;
    if (event == WEBKIT_LOAD_COMMITTED) {
        // WebKit's committed event is what is reported as started; its started and redirected
        // events are not reported.
        kind = PageLoadEvent::started;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        if (shell->load_failed) return;  // a failed load has no finished event
        kind = PageLoadEvent::finished;
    } else {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    // An address that does not parse is not reported.
    auto url = Url::parse(uri ? uri : "");
    if (!url) return;
    // The callback gets a Window handle built from the backend's shared pointer and this shell's
    // label.
    Window window(AppHandle(ref->backend->shared_from_this()), shell->label);
    shell->plan.on_page_load(window, *url, kind);
}

// Sets the flag that makes on_load_changed drop the finished event following a failure.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<ShellRef*>(data)->shell->load_failed = true;
    // Handled: the engine's own error page would report a finished load of
    // the failed address.
    return TRUE;
}

// Answers a page's request for a new window: the URL is passed to the plan's on_new_window, and no
// window is ever returned.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* ref = static_cast<ShellRef*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto url = Url::parse(uri ? uri : "");
    // No handler, or an address that does not parse: no window.
    if (!url || !ref->shell->plan.on_new_window) return nullptr;
    // Features stay default-constructed; nothing is read from the navigation action.
    NewWindowFeatures features;
    ref->shell->plan.on_new_window(*url, features);
    // The framework makes no second window: every answer ends here.
    return nullptr;
}

// A navigation of the window's own web view, in the main frame or a subframe:
// pages of another scheme cannot go to a built-in page.
gboolean decide_navigation(ShellWindow* shell, WebKitNavigationPolicyDecision* decision) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    std::string target = uri ? uri : "";
    // A navigation counts as the program's own only when its target equals the address last passed
    // to load; the match is used up, so a later page navigation to the same address is judged as
    // the page's.
    bool by_program = shell->program_navigation && *shell->program_navigation == target;
    if (by_program) shell->program_navigation.reset();
    // FALSE leaves the decision to WebKit's default policy, which lets the navigation go ahead.
    if (may_navigate(target, shell->committed->address, webkit_navigation_action_is_redirect(action), by_program))
        return FALSE;
    // Refused: the navigation is ignored, and TRUE tells WebKit the decision is handled.
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

// Navigation actions go to decide_navigation; responses are downloaded when they are attachments
// or of a MIME type the view cannot show; every other decision uses the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return decide_navigation(static_cast<ShellRef*>(data)->shell, WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    bool attachment = false;
    if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
        const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
        // Case-insensitive test on the first 10 characters, so "Attachment; filename=a.pdf"
        // matches and "inline" does not.
        attachment = disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
    }
    if (attachment || !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    return FALSE;
}

// FALSE lets the default handler destroy the window, which then runs on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { return FALSE; }

// Runs once per window, whether it was closed by the user or by a close request.
void on_destroy(GtkWidget*, gpointer data) {
    auto* ref = static_cast<ShellRef*>(data);
    ref->backend->window_destroyed(ref->shell);
}

}  // namespace

// Linear scan of all windows under the mutex.
ShellWindow* GtkBackend::find_by_view(WebKitWebView* view) {
    std::lock_guard lock(mutex_);
    for (auto& [label, shell] : labels_)
        if (shell->view == view) return shell;
    return nullptr;
}

// Runs on the main thread in this order: the window, then its view with scripts, bridge and
// settings, then the signal hookups, and finally registration under the label and the first load.
Result<void> GtkBackend::build_on_main(WindowPlan plan) {
    const WindowOptions& o = plan.options;
    {
        std::lock_guard lock(mutex_);
        // Both this check and the insert below run on the main thread, so two builds cannot claim
        // the same label in between.
        if (labels_.count(o.label)) return Error{"a window with label `" + o.label + "` already exists"};
    }
    // Owned through the labels map until window_destroyed deletes it; the initializer follows
    // ShellWindow's field order.
    auto* shell = new ShellWindow{o.label, nullptr, nullptr, std::move(plan), false, committed_page({}), std::nullopt};
    // opts refers into the shell's own plan; o refers to the moved-from plan and must not be used
    // after this.
    const WindowOptions& opts = shell->plan.options;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell->window = window;
    gtk_window_set_title(GTK_WINDOW(window), opts.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), int(opts.width), int(opts.height));
    // Only the limits given are set: a missing minimum becomes 0 and a missing maximum G_MAXINT,
    // so max_width 1000 alone gives a maximum of 1000 by G_MAXINT.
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
        // A fixed-size window also gets its default size as its size request.
        gtk_widget_set_size_request(window, int(opts.width), int(opts.height));
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    }
    gtk_window_set_decorated(GTK_WINDOW(window), opts.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), opts.always_on_top);
    if (opts.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window));
    if (!opts.focused) gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    // Either flag being off makes the window a utility window; the two options are not applied
    // separately.
    if (!opts.minimizable || !opts.maximizable) gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
    // Moves the window only when both coordinates are given.
    if (opts.x && opts.y) gtk_window_move(GTK_WINDOW(window), int(*opts.x), int(*opts.y));
    if (opts.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        // The RGBA visual is set only when the screen offers one; app-paintable stops GTK from
        // painting the window background.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    const Icon& icon = context_.default_window_icon;
    // The icon is used only when its byte count equals width times height times 4; for example, a
    // 32 by 32 icon needs 4096 bytes.
    if (icon.rgba && icon.size == std::size_t(icon.width) * icon.height * 4) {
        // The pixbuf wraps the icon's bytes without copying them and with no destroy function, so
        // those bytes must stay valid while the window uses the icon.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                     int(icon.height), int(icon.width * 4), nullptr, nullptr);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Each script runs in the top frame only, at document start, in list order.
    for (const auto& script : shell->plan.main_frame_scripts) {
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }
    auto self = shared_from_this();
    // Commands from the page are dispatched with this shell, and the lambda holds a shared pointer
    // to the backend.
    bridge::install(content, [self, shell](bridge::Call call) { self->dispatch_command(shell, std::move(call)); });

    WebKitSettings* settings = webkit_settings_new();
    // Without this the engine drops, with no signal at all, a window.open
    // outside a direct user gesture (after an awaited fetch, from a timer)
    // before the new-window handler is asked. The handler still makes no
    // window, so no pop-up can appear.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // A transparent window is small and drawn once: without the GL
    // compositor its first frame shows at once, where the compositor keeps a
    // software-rendered one blank for seconds.
    if (opts.transparent) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // An unset policy counts as throttle; only disabled turns the features off.
    if (opts.background_throttling.value_or(BackgroundThrottling::throttle) == BackgroundThrottling::disabled) {
        WebKitFeatureList* features = webkit_settings_get_all_features();
        // Each engine feature is compared by identifier with both names; a name the engine does
        // not have is simply never matched.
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
    // From here the view holds its own references to the settings and the content manager.
    g_object_unref(settings);
    g_object_unref(content);
    shell->view = view;

    if (opts.transparent) {
        // Transparency takes precedence over background_color.
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    } else if (opts.background_color) {
        const Rgba& c = *opts.background_color;
        // Channels are scaled from 0–255 to 0–1 for the view, while the CSS keeps red, green and
        // blue as integers and alpha as a fraction; for example, an alpha of 128 gives 0.501961.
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

    // A single ShellRef serves all six signals and is freed only by the closure notify of the
    // destroy handler.
    auto* ref = new ShellRef{this, shell};
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), ref);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), ref);
    g_signal_connect(view, "create", G_CALLBACK(on_create), ref);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), ref);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), ref);
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), ref,
                          [](gpointer data, GClosure*) { delete static_cast<ShellRef*>(data); }, GConnectFlags(0));

    // A box, so that window "main" can carry the menu bar above its view.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // pack_end places the view at the bottom of the box, leaving room above it for what
    // attach_menu_bar adds.
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    attach_menu_bar(shell);
    {
        std::lock_guard lock(mutex_);
        // Registered before the first load, so label lookups work for any signal raised while
        // loading.
        labels_[shell->label] = shell;
    }
    // load records the address as the program's navigation, so decide_navigation lets it through.
    load(shell, gtk::page_url_for(opts.url));
    // A window that is not visible is still built and loaded, and stays hidden until a show
    // request.
    if (opts.visible) gtk_widget_show_all(window);
    return {};
}

void GtkBackend::load(ShellWindow* shell, const std::string& address) {
    // Must be set before load_uri, because the navigation decision that consumes it is asked
    // during the load.
    shell->program_navigation = address;
    webkit_web_view_load_uri(shell->view, address.c_str());
}

void GtkBackend::window_destroyed(ShellWindow* shell) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        auto it = labels_.find(shell->label);
        // Erases the entry only if the label still maps to this shell.
        if (it != labels_.end() && it->second == shell) labels_.erase(it);
        last = labels_.empty();
    }
    delete shell;
    // The application ends when its last shell window has closed.
    if (last && gtk_main_level() > 0) gtk_main_quit();
}

// Runs on the main loop; an unknown label, such as a window closed before the queued request ran,
// is ignored.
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
            // No callback is passed, so the script's result and errors are not collected.
            webkit_web_view_evaluate_javascript(shell->view, request.text.c_str(), gssize(request.text.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
            break;
        case WindowRequest::Kind::navigate:
            load(shell, request.text);
            break;
        case WindowRequest::Kind::show:
            gtk_widget_show_all(shell->window);
            break;
        case WindowRequest::Kind::set_focus:
            gtk_window_present(window);
            // Presenting raises the window, and keyboard focus then goes to the view.
            gtk_widget_grab_focus(GTK_WIDGET(shell->view));
            break;
        case WindowRequest::Kind::unminimize:
            gtk_window_deiconify(window);
            break;
        case WindowRequest::Kind::request_attention:
            // Only sets the hint; nothing shown here clears it.
            gtk_window_set_urgency_hint(window, TRUE);
            break;
        case WindowRequest::Kind::close:
            // Destruction runs on_destroy, which deletes the shell, so the shell must not be used
            // after this call.
            gtk_widget_destroy(shell->window);
            break;
    }
}

}  // namespace framework
