// The interface a toolkit backend implements (GTK/WebKitGTK in gtk/, a
// recording one for tests). The framework's own code reaches it through
// backend_of(); program code never does.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "framework/context.hpp"
#include "framework/dialogs.hpp"
#include "framework/result.hpp"
#include "framework/screens.hpp"
#include "framework/window.hpp"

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
    // Blocks the calling thread until the box is closed; true when the
    // accepting button closed it.
    virtual Result<bool> message_box(MessageBox box) = 0;
    virtual Result<void> open_url(std::string_view url) = 0;
    virtual Result<void> reveal_item(const std::filesystem::path& path) = 0;
    [[noreturn]] virtual void restart() = 0;
};

inline Backend& backend_of(const AppHandle& app) { return *app.backend_; }

}  // namespace framework
