// The GTK 3 / WebKitGTK backend: building the application, running its main
// loop, and the backend services that need no window.
#include <glib-unix.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/gtk/backend.hpp"
#include "framework/commands.hpp"
#include "framework/gtk/downloads.hpp"
#include "framework/gtk/single_instance.hpp"
#include "framework/base/private_files.hpp"
#include "framework/base/restart.hpp"
#include "framework/base/tasks.hpp"

namespace framework {

Result<void> GtkBackend::run_on_main_thread(std::function<void()> task) {
    gtk::queue(std::move(task));
    return {};
}

Result<std::filesystem::path> GtkBackend::app_config_dir() {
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

namespace {

std::atomic<bool> loop_running{false};
std::atomic<bool> restart_requested{false};

// What the signal handler shares with the rest of the program: plain atomics
// that need no lock, as the handler may interrupt any thread at any point.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
// A session signal asked the application to end.
std::atomic<bool> end_signalled{false};
// The process is about to be replaced by a new run: a session signal from
// now on ends it at once instead (there is nothing left to stop).
std::atomic<bool> restarting{false};
// The eventfd that wakes the main loop for a signal; -1 until installed.
std::atomic<int> signal_wake{-1};

// Only async-signal-safe calls here. The flag is set before `restarting` is
// read, while restart_now sets `restarting` before it reads the flag: one of
// the two sees the other, so a signal either stops the restart or ends the
// process.
void on_session_signal(int) {
    const int saved_errno = errno;
    end_signalled = true;
    if (restarting) ::_exit(0);
    const std::uint64_t one = 1;
    (void)!::write(signal_wake, &one, sizeof one);
    errno = saved_errno;
}

// Dispatched by the main loop (or a box's loop inside it), on the main
// thread, once a signal has come.
gboolean on_signal_wake(gint fd, GIOCondition, gpointer) {
    std::uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
    // An open box runs a loop of its own inside the main loop, which ends
    // only once that box is answered: each is closed, as its close button
    // does (the asker hears no).
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) g_object_ref(w->data);
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
    g_list_free_full(windows, g_object_unref);
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

// A session that is ending gets no restart: the update is installed, and the
// next start runs it.
[[noreturn]] void restart_now() {
    // The new run claims the name again.
    gtk::release_instance();
    restarting = true;
    if (end_signalled) end_process(0);
    std::string error = exec_again();
    restarting = false;
    fail("failed to restart the application: " + error);
}

}  // namespace

void end_on_session_signals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    // Not inherited by the new run of a restart, which installs its own.
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) fail(std::string("failed to watch for the session's signals: ") + std::strerror(errno));
    signal_wake = wake;
    g_unix_fd_add(wake, G_IO_IN, on_signal_wake, nullptr);
    // The handler stays for good: a signal after the main loop has ended (a
    // second one while the application stops, or one while a restart waits
    // for the threads) is caught as well.
    struct sigaction action{};
    action.sa_handler = on_session_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current{};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
}

void GtkBackend::restart() {
    // From another thread, the main loop ends as a Quit would and App::run
    // starts the executable again; the caller waits for the end.
    if (!on_main_thread() && loop_running.load()) {
        restart_requested = true;
        gtk::queue([] { gtk_main_quit(); });
        block_until_process_ends();
    }
    restart_now();
}

namespace {

// The file of the engine's cookie store.
constexpr std::string_view cookie_store_name = "cookies.sqlite";

// The service's cookies outlive the process: the engine's SQLite store, in
// the folder where the engine keeps this program's local storage, which
// becomes a folder only the user may enter, holding a file only the user
// may read. Session cookies are not stored. When the store cannot be made
// private, cookies stay in memory for this run.
void keep_cookies(WebKitWebContext* context) {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const char* local_storage = webkit_website_data_manager_get_local_storage_directory(data);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!local_storage || !*local_storage) return;  // an ephemeral context keeps nothing
    auto store = files::private_file(std::filesystem::path(local_storage).parent_path(), cookie_store_name);
    if (!store) {
        std::fprintf(stderr, "cookies are kept for this run only: %s\n", store.error().message.c_str());
        return;
    }
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context), store->c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

}  // namespace

void GtkBackend::init_web_context() {
    web_context_ = webkit_web_context_get_default();
    keep_cookies(web_context_);
    gtk::register_page_scheme(web_context_, context_);
    downloads::attach(web_context_, [this](WebKitWebView* view) -> DownloadHandler* {
        ShellWindow* shell = find_by_view(view);
        return shell && shell->plan.on_download ? &shell->plan.on_download : nullptr;
    });
}

void GtkBackend::dispatch_command(ShellWindow* shell, bridge::Call call) {
    // The web view carries its window's label.
    commands::dispatch(AppHandle(shared_from_this()), commands_,
                       commands::PageCall{shell->label, shell->label, std::move(call.document_url),
                                          std::move(call.command), std::move(call.args), std::move(call.reply),
                                          shell->committed});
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
AppBuilder& AppBuilder::single_instance(SecondStartHook hook) {
    second_start_ = std::move(hook);
    return *this;
}

Result<App> AppBuilder::build(Context context) {
    mark_main_thread();
    if (!gtk_init_check(nullptr, nullptr)) return Error{"failed to initialise GTK: cannot open the display"};
    auto built = std::make_shared<std::weak_ptr<GtkBackend>>();
    if (second_start_) {
        auto claim = gtk::claim_instance(context.config.identifier, [built, hook = second_start_] {
            if (auto backend = built->lock()) hook(AppHandle(backend));
        });
        if (claim == gtk::InstanceClaim::handed_over) end_process(0);
    }
    auto backend = std::make_shared<GtkBackend>(std::move(context), command_handler_, link_opener_,
                                                message_box_.has_value());
    *built = backend;
    if (backend->context().pages.setup) backend->context().pages.setup();
    backend->init_web_context();
    return App(std::make_shared<App::Impl>(App::Impl{std::move(backend), setup_}));
}

AppHandle App::handle() const { return AppHandle(impl_->backend); }

void App::run() {
    mark_main_thread();
    end_on_session_signals();
    auto impl = impl_;
    gtk::queue([impl] {
        if (!impl->setup) return;
        auto result = impl->setup(AppHandle(impl->backend));
        if (!result) fail("error while running the setup hook: " + result.error().message);
    });
    if (!end_signalled) {
        loop_running = true;
        gtk_main();
        loop_running = false;
    }
    // This run is ending: a start from now on is the first.
    gtk::release_instance();
    // The application is ending: every thread of ours is told to stop and
    // given a bounded time to do so (a save under way finishes in it). The
    // process then ends without running exit handlers or static destructors,
    // as the toolkit's own threads are still running (and so may be a thread
    // of ours that did not stop).
    (void)stop_threads_or_name_them(stop_limit);
    if (restart_requested) restart_now();
    end_process(0);
}

}  // namespace framework
