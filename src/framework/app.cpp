// The toolkit-free half of the framework: the application handle, window
// builders and page-command calls. The GTK backend is in gtk/.
#include "framework/app.hpp"

#include <cstdlib>

#include "framework/internal/backend.hpp"
#include "framework/page_command.hpp"
#include "framework/pages/page_scheme.hpp"
#include "framework/base/tasks.hpp"
#include "framework/windows/window.hpp"

namespace framework {

// Each `AppHandle` call forwards to the toolkit backend and returns its result unchanged.
const Context& AppHandle::context() const { return backend_->context(); }
// The returned `Window` holds only the label. The backend is asked whether that label exists only
// at the time of this call.
std::optional<Window> AppHandle::get_window(std::string_view label) const {
    if (!backend_->has_window(label)) return std::nullopt;
    return Window(*this, std::string(label));
}
Result<void> AppHandle::run_on_main_thread(std::function<void()> task) const {
    return backend_->run_on_main_thread(std::move(task));
}
Result<std::filesystem::path> AppHandle::app_config_dir() const { return backend_->app_config_dir(); }
Result<PhysicalPosition> AppHandle::cursor_position() const { return backend_->cursor_position(); }
Result<std::optional<Monitor>> AppHandle::monitor_from_point(double x, double y) const {
    return backend_->monitor_from_point(x, y);
}
Result<std::optional<Monitor>> AppHandle::primary_monitor() const { return backend_->primary_monitor(); }
Result<bool> AppHandle::message_box(MessageBox box) const { return backend_->message_box(std::move(box)); }
Result<void> AppHandle::open_url(std::string_view url) const { return backend_->open_url(url); }
Result<void> AppHandle::reveal_item(const std::filesystem::path& path) const { return backend_->reveal_item(path); }
void AppHandle::restart() const {
    backend_->restart();
    std::abort();  // not reached: a backend's restart does not return
}

// The request is routed by label through the backend of the handle the window was made from.
Result<void> Window::request(WindowRequest r) const { return backend_of(app_).window_request(label_, std::move(r)); }

// The only record rejected is one with an empty label. Each field is copied as it stands, and
// options not set here keep their defaults.
Result<WindowBuilder> WindowBuilder::from_record(const AppHandle& app, const WindowRecord& record) {
    if (record.label.empty()) return Error{"a window record needs a label"};
    WindowOptions o;
    o.label = record.label;
    o.url = record.url;
    o.title = record.title;
    o.width = record.width;
    o.height = record.height;
    o.min_width = record.min_width;
    o.min_height = record.min_height;
    o.max_width = record.max_width;
    o.max_height = record.max_height;
    o.x = record.x;
    o.y = record.y;
    o.resizable = record.resizable;
    o.background_color = record.background_color;
    o.background_throttling = record.background_throttling;
    return WindowBuilder(app, std::move(o));
}

WindowBuilder WindowBuilder::from_options(const AppHandle& app, WindowOptions options) {
    return WindowBuilder(app, std::move(options));
}

// Scripts add up in the order given. Each handler setter replaces any earlier handler of the same
// kind.
WindowBuilder& WindowBuilder::main_frame_script(std::string script) {
    plan_.main_frame_scripts.push_back(std::move(script));
    return *this;
}
WindowBuilder& WindowBuilder::on_page_load(PageLoadHandler handler) {
    plan_.on_page_load = std::move(handler);
    return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHandler handler) {
    plan_.on_new_window = std::move(handler);
    return *this;
}
WindowBuilder& WindowBuilder::on_download(DownloadHandler handler) {
    plan_.on_download = std::move(handler);
    return *this;
}

// The label is copied before the backend call, so the returned `Window` has it whatever
// `build_window` does with the plan. On failure the backend's error is returned and no `Window` is
// made.
Result<Window> WindowBuilder::build() {
    auto label = plan_.options.label;
    if (auto built = backend_of(app_).build_window(plan_); !built) return built.error();
    return Window(app_, std::move(label));
}

// Example: for the args {"path": null}, "path" gives "missing required key path". Arguments that
// are not a JSON object, or a value that is not a string, are also reported as errors.
Result<std::string> Invoke::string_arg(std::string_view name) const {
    auto bad = [&](std::string why) {
        return Error{"invalid args `" + std::string(name) + "` for command `" + command + "`: " + why};
    };
    const auto* object = std::get_if<nlohmann::json>(&args);
    if (!object || !object->is_object()) return bad("the command takes a JSON object of arguments");
    auto it = object->find(std::string(name));
    if (it == object->end() || it->is_null()) return bad("missing required key " + std::string(name));
    if (!it->is_string()) return bad("invalid type: expected a string");
    return it->get<std::string>();
}

// Example: "index.html" and "/index.html" both become "<scheme>://localhost/index.html", because a
// slash is added only when the path does not start with one. A text that does not parse goes to
// `fail` instead of being returned as an error.
Url built_in_page_url(std::string_view path) {
    std::string text = std::string(built_in_page_scheme) + "://localhost";
    if (path.empty() || path.front() != '/') text += '/';
    text += path;
    auto url = Url::parse(text);
    if (!url) fail("invalid built-in page address " + text + ": " + url.error().message);
    return std::move(url).value();
}

}  // namespace framework
