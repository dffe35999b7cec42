// The updater component on the application handle.
#include "framework/app_handle.hpp"
#include "framework/internal/backend.hpp"
#include "framework/updater/signature.hpp"
#include "framework/updater/updater.hpp"

namespace framework {
namespace {

const nlohmann::ordered_json& updater_section(const Context& context) {
    static const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
    auto it = context.config.components.find("updater");
    return it == context.config.components.end() ? empty : it->second;
}

}  // namespace

Result<void> AppHandle::register_component(const updater::UpdaterComponent& component) const {
    Backend& backend = backend_of(*this);
    if (auto checked = updater::check_section(updater_section(backend.context())); !checked) return checked;
    // The libraries' global set-up happens here, on the thread that
    // registers the component, before any check can start on another.
    if (auto ready = updater::http_global_init(); !ready) return ready;
    if (auto ready = updater::signature_global_init(); !ready) return ready;
    auto taken = component;
    backend.registering(taken);
    std::lock_guard lock(backend.components_mutex);
    backend.updater_component = std::make_shared<const updater::UpdaterComponent>(std::move(taken));
    return success();
}

Result<updater::Updater> AppHandle::updater() const {
    Backend& backend = backend_of(*this);
    std::shared_ptr<const updater::UpdaterComponent> component;
    {
        std::lock_guard lock(backend.components_mutex);
        component = backend.updater_component;
    }
    if (!component) return Error{"the updater component is not registered"};
    return updater::make_updater(*component, updater_section(backend.context()), backend.context().package.version);
}

}  // namespace framework
