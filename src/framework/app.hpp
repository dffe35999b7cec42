// Building and running the application: its components, the program's
// page-command dispatcher and setup hook, and the event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "framework/app_handle.hpp"
#include "framework/context.hpp"
#include "framework/page_command.hpp"
#include "framework/base/result.hpp"

namespace framework {

using SetupHook = std::function<Result<void>(AppHandle)>;
// Runs on the main thread of the running application when a later start of
// the program has handed over to it.
using SecondStartHook = std::function<void(AppHandle)>;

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
    // One running application per user session, known by the configuration
    // record's identifier: build() of a later start hands over to the
    // running one, where `hook` runs, and ends that process with status 0
    // before anything is built. Without a session bus every start runs.
    AppBuilder& single_instance(SecondStartHook hook);

    // Builds the application from the context on the toolkit's backend.
    Result<App> build(Context context);

private:
    friend class App;
    std::optional<MessageBoxComponent> message_box_;
    std::optional<LinkOpenerComponent> link_opener_;
    CommandHandler command_handler_;
    SetupHook setup_;
    SecondStartHook second_start_;
};

class App {
public:
    // Runs the main loop on the calling (main) thread; the process ends there.
    // SIGTERM, SIGINT and SIGHUP end it as Quit does (see
    // end_on_session_signals); then every thread of ours is asked to stop and
    // given stop_limit, and the process ends with status 0.
    [[noreturn]] void run();
    AppHandle handle() const;

    struct Impl;
    explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

// Makes SIGTERM, SIGINT and SIGHUP, which a session sends as it ends, end the
// application as Quit does, through the main loop: a signal that comes
// before the main loop runs ends it as soon as it starts, and one that comes
// while the application stops changes nothing, but that a restart asked
// before it is not made (the process ends with status 0). A signal that the
// process was started ignoring stays ignored. App::run does this first; a
// program calls it as early as it can to cover its start-up too.
void end_on_session_signals();

}  // namespace framework
