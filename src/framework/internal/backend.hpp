// The interface a toolkit backend implements (GTK/WebKitGTK in gtk/, a
// recording one for tests). The framework's own code reaches it through
// backend_of(); program code never does.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"
#include "framework/context.hpp"
#include "framework/windows/dialogs.hpp"
#include "framework/windows/menu.hpp"
#include "framework/page_command.hpp"
#include "framework/pages/resources.hpp"
#include "framework/base/result.hpp"
#include "framework/windows/screens.hpp"
#include "framework/windows/window.hpp"

namespace framework {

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

    // ---- menus, main thread only; a backend without menus keeps these ----
    // The toolkit's approval of an entry as it is built (a submenu with the
    // entries it holds).
    virtual Result<void> approve_menu_entry(const MenuEntry&) { return {}; }
    // Shows `bar` as the application's menu bar, in place of any before.
    virtual Result<void> show_menu_bar(const MenuBar&) { return Error{"this backend shows no menu bar"}; }
    // Shows a check item's state set by the program; never taken for a click.
    virtual Result<void> show_menu_checked(const std::string&, bool) { return {}; }
    // The installed menu bar and the handler of its events.
    std::optional<MenuBar> menu_bar;
    MenuEventHandler menu_handler;

    // Blocks the calling thread until the box is closed; true when the
    // accepting button closed it.
    virtual Result<bool> message_box(MessageBox box) = 0;
    virtual Result<void> open_url(std::string_view url) = 0;
    virtual Result<void> reveal_item(const std::filesystem::path& path) = 0;
    [[noreturn]] virtual void restart() = 0;

    // Services a backend may lack; each answers "not available" unless it
    // provides them.
    // Blocks until the chooser is closed: the chosen path, or none when cancelled.
    virtual Result<std::optional<std::string>> choose_file(FileDialog dialog);
    // Opens the print dialog for the page of the window `label`.
    virtual Result<void> print_page(const std::string& label);
    virtual Result<WindowState> window_state(const std::string& label);
    virtual std::vector<std::string> window_labels();
    virtual Result<std::vector<Monitor>> monitors();

    // Components registered on the running application (through the handle).
    // A backend may adjust the updater's registration as it is taken (the
    // tests' backend answers its requests itself).
    virtual void registering(updater::UpdaterComponent&) {}
    std::mutex components_mutex;
    std::shared_ptr<const updater::UpdaterComponent> updater_component;
    // The commands of components registered while the program runs, by
    // command key (guarded by components_mutex). The dispatcher runs one on
    // the main thread once the access rules allow the call; it answers
    // through the reply, from any thread.
    using ComponentCommand = std::function<void(const AppHandle& app, const CommandArgs& args, const Reply& reply)>;
    std::map<std::string, ComponentCommand, std::less<>> component_commands;
    // What page commands hand out by id.
    ResourceTable resources;
};

inline Error not_available(std::string_view what) {
    return Error{std::string(what) + " is not available on this system"};
}
inline Result<std::optional<std::string>> Backend::choose_file(FileDialog) { return not_available("a file chooser"); }
inline Result<void> Backend::print_page(const std::string&) { return not_available("printing"); }
inline Result<WindowState> Backend::window_state(const std::string&) { return not_available("window state"); }
inline std::vector<std::string> Backend::window_labels() { return {}; }
inline Result<std::vector<Monitor>> Backend::monitors() { return not_available("the monitor list"); }

inline Backend& backend_of(const AppHandle& app) { return *app.backend_; }

}  // namespace framework
