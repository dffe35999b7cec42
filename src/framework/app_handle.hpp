// The handle of the running application: a cheap, copyable handle usable from
// any thread, through which the program reaches shell windows, screens,
// message boxes, the link opener, the updater, the configuration directory
// and restart.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "framework/context.hpp"
#include "framework/base/result.hpp"

namespace framework {

class Backend;
class Window;
struct MessageBox;
struct Monitor;
struct PhysicalPosition;
namespace updater {
struct Updater;
struct UpdaterComponent;
}  // namespace updater

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

    const Context& context() const;
    // The shell window with this label, or nothing.
    std::optional<Window> get_window(std::string_view label) const;
    Result<void> run_on_main_thread(std::function<void()> task) const;
    Result<std::filesystem::path> app_config_dir() const;
    Result<PhysicalPosition> cursor_position() const;
    Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;
    Result<std::optional<Monitor>> primary_monitor() const;
    // Blocks the calling thread until the box is closed; true when the
    // accepting button closed it.
    Result<bool> message_box(MessageBox box) const;
    Result<void> open_url(std::string_view url) const;
    Result<void> reveal_item(const std::filesystem::path& path) const;
    // Ends the main loop as a Quit would, then starts the executable at the
    // install's path again with its arguments; the caller never resumes.
    [[noreturn]] void restart() const;

    // Registers the updater component on the running application; refuses a
    // configuration whose endpoints are not https.
    Result<void> register_component(const updater::UpdaterComponent& component) const;
    // An updater configured from the registration, the updater section of
    // the configuration record and the running version.
    Result<updater::Updater> updater() const;

private:
    // Only the framework itself reaches the backend behind a handle.
    friend Backend& backend_of(const AppHandle& app);
    std::shared_ptr<Backend> backend_;
};

}  // namespace framework
