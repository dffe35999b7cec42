/*
 * Starts the application and its administrator install helper. Both build the framework context
 * from the built-in pages on a dedicated thread with an 8 MiB stack. A ContextBuild on the
 * caller's stack carries the page source in and the context or error text out. run registers
 * components and callbacks on a builder, then builds and runs the app. on_setup registers the
 * updater, creates the main window, starts meeting detection, installs the menu and spawns the
 * start-up update check, stopping at the first failure.
 */
#include "lib/internal.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "framework/base/tasks.hpp"
#include "framework/updater/privileged.hpp"
#include "framework/updater/updater.hpp"
#include "lib/menu.hpp"
#include "lib/pages.hpp"
#include "lib/update_check.hpp"
#include "main_window/main_window.hpp"
#include "meeting_detect/meeting_detect.hpp"

namespace kestrova {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Shared with the context thread, but the caller reads it only after pthread_join, so no lock is
// needed.
struct ContextBuild {
    framework::PageSource pages;
    std::optional<framework::Context> context;
    std::string error;
};

void* build_context(void* arg) {
    auto* build = static_cast<ContextBuild*>(arg);
    try {
        // On a std::exception, context stays empty and error keeps the message that the caller
        // prints.
        build->context = run_inner(std::move(build->pages));
    } catch (const std::exception& e) {
        build->error = e.what();
    }
    return nullptr;
}

// Runs run_inner on a thread of its own with an 8 MiB stack and waits for it.
framework::Context context_on_its_own_thread(framework::PageSource pages) {
    ContextBuild build{std::move(pages), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &build);
    // The attributes can be released once the thread exists, because the stack size was applied at
    // creation.
    pthread_attr_destroy(&attr);
    // pthread_create returns the error number instead of setting errno, so rc goes to strerror.
    if (rc != 0) framework::fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_setname_np(thread, "create-app-ctx");
    // The join must come before reading build, which lives in this frame and is written by the
    // other thread.
    pthread_join(thread, nullptr);
    if (!build.context) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n", build.error.c_str());
        // A failed context build ends the process with status 101.
        framework::end_process(101);
    }
    return std::move(*build.context);
}

}  // namespace

void run() {
    framework::mark_main_thread();
    // Before anything else: a session that ends while the app starts ends it
    // as Quit does.
    framework::end_on_session_signals();
    framework::AppBuilder builder;
    builder.component(framework::MessageBoxComponent{});
    builder.component(framework::LinkOpenerComponent{.open_links_automatically = false});
    builder.command_handler(handle_command);
    builder.setup(on_setup);
    builder.single_instance(on_second_start);

    framework::Context context = context_on_its_own_thread(builtin_page_source());

    auto app = builder.build(std::move(context));
    if (!app) framework::fail("error while building the application: " + app.error().message);
    app->run();
}

int run_install_helper() {
    framework::mark_main_thread();
    framework::Context context = context_on_its_own_thread(builtin_page_source());
    const auto& components = context.config.components;
    auto section = components.find("updater");
    framework::updater::HelperConfig config;
    if (section != components.end()) {
        // The public key is taken only when the "updater" section has a string "pubkey"; otherwise
        // config keeps its default.
        if (auto key = section->second.find("pubkey"); key != section->second.end() && key->is_string())
            config.pubkey = key->get<std::string>();
    }
    config.running = context.package.version;
    auto executable = framework::updater::running_executable();
    // Without a path to the running executable there is nothing to install over, so the fixed text
    // is printed and the failure status returned.
    if (!executable) {
        std::fprintf(stderr, "%s\n", std::string(framework::updater::no_install_text).c_str());
        return framework::updater::helper_failed_status;
    }
    config.executable = *executable;
    return framework::updater::run_install_helper(config);
}

framework::Result<void> on_setup(framework::AppHandle app) {
    // The updater component is registered before the spawned check, which asks app.updater() for
    // it.
    if (auto registered = app.register_component(framework::updater::UpdaterComponent{}); !registered)
        return registered;
    if (auto created = main_window::create(app); !created) return created;
    if (auto started = meeting_detect::init(app); !started) return started;
    if (auto installed = install_menu(app); !installed) return installed;
    // The check runs on a task, so setup does not wait on the network or on message boxes.
    framework::spawn_task([app] { startup_update_check(app); });
    return framework::success();
}

void on_second_start(framework::AppHandle app) {
    // A second launch brings the existing window "main" forward, ignoring the result; it does
    // nothing when there is no such window.
    if (auto main = app.get_window("main")) (void)main->bring_forward();
}

bool handle_command(framework::Invoke& call) {
    // False means the command is not handled here.
    if (call.command != "meeting_toast_action") return false;
    framework::AppHandle app = call.app();
    auto action = call.string_arg("action");
    if (!action) {
        call.reject(action.error().message);
        // A missing action rejects the call but still counts as handled.
        return true;
    }
    meeting_detect::meeting_toast_action(app, *action);
    call.resolve(nullptr);
    return true;
}

}  // namespace kestrova
