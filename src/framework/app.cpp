// The toolkit-free half of the framework: window builders and page-command
// calls. The GTK backend is in gtk/.
#include "framework/app.hpp"

#include "framework/tasks.hpp"

namespace framework {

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

Result<Window> WindowBuilder::build() {
    auto label = plan_.options.label;
    if (auto built = app_.backend().build_window(plan_); !built) return built.error();
    return Window(app_, std::move(label));
}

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

}  // namespace framework

namespace framework {

Url built_in_page_url(std::string_view path) {
    std::string text = "kestrova://localhost";
    if (path.empty() || path.front() != '/') text += '/';
    text += path;
    auto url = Url::parse(text);
    if (!url) fail("invalid built-in page address " + text + ": " + url.error().message);
    return std::move(url).value();
}

}  // namespace framework
