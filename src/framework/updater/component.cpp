// The updater component on the application handle.
#include "framework/app_handle.hpp"
#include "framework/commands.hpp"
#include "framework/internal/backend.hpp"
#include "framework/base/tasks.hpp"
#include "framework/updater/signature.hpp"
#include "framework/updater/updater.hpp"

namespace framework {
namespace {

// Gives the "updater" entry of the config's components, or a static empty object when there is
// none, so that check_section and make_updater always get an object and the returned reference
// never dangles.
const nlohmann::ordered_json& updater_section(const Context& context) {
    static const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
    auto it = context.config.components.find("updater");
    return it == context.config.components.end() ? empty : it->second;
}

// A verified download that a page holds by id until it installs it.
struct Downloaded {
    // A copy of the offer the archive was fetched for, which install needs beside the bytes.
    updater::Offer offer;
    std::string archive;
};

// What a page gets for an update that a check found: its id, version, date and notes.
nlohmann::json offer_json(std::uint32_t rid, const updater::Offer& offer) {
    // An absent date or notes becomes JSON null, so the page always gets all four keys, e.g.
    // {"rid":3,"version":"…","date":null,"notes":null}.
    auto optional_text = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); };
    return {{"rid", rid}, {"version", offer.version}, {"date", optional_text(offer.date)}, {"notes", optional_text(offer.notes)}};
}

// The resource named by the call's "rid", when it is a T.
template <class T>
Result<std::shared_ptr<T>> resource_of(const AppHandle& app, const CommandArgs& args, std::string_view command) {
    auto rid = commands::resource_id_arg(args);
    // The error names the command, so a page can tell which call got a bad "rid".
    if (!rid) return Error{"invalid args `rid` for command `" + std::string(command) + "`: " + rid.error().message};
    auto resource = backend_of(app).resources.get<T>(*rid);
    // Every empty result of the lookup gives this same text, whatever the cause.
    if (!resource) return Error{"resource id " + std::to_string(*rid) + " is invalid"};
    return resource;
}

// The updater's page commands. Each runs on a task of its own, off the main
// thread, as the menu's check does, and answers with the updater's own texts.
using Work = std::function<Result<nlohmann::json>(const AppHandle&, const CommandArgs&)>;
// The returned command answers nothing itself: the spawned task gets its own copies of app, args,
// reply and work, so they outlive the caller's frame, and the reply is sent from that task with
// either the JSON or the error.
Backend::ComponentCommand off_the_main_thread(Work work) {
    return [work = std::move(work)](const AppHandle& app, const CommandArgs& args, const Reply& reply) {
        spawn_task([app, args, reply, work] { reply.send(work(app, args)); });
    };
}

void register_commands(Backend& backend) {
    // Downloads started by a page report no progress: each piece is dropped.
    auto no_progress = [](std::size_t, std::optional<std::uint64_t>) {};
    auto& table = backend.component_commands;
    // Answers null when no update is offered; otherwise the offer is kept as a resource whose id
    // the page passes to download or download_and_install.
    table["updater:check"] = off_the_main_thread([](const AppHandle& app, const CommandArgs&) -> Result<nlohmann::json> {
        auto u = app.updater();
        if (!u) return u.error();
        auto offer = updater::check(*u);
        if (!offer) return offer.error();
        if (!*offer) return nlohmann::json(nullptr);
        auto rid = backend_of(app).resources.add(std::make_shared<updater::Offer>(**offer));
        return offer_json(rid, **offer);
    });
    table["updater:download"] = off_the_main_thread([no_progress](const AppHandle& app, const CommandArgs& args)
                                                        -> Result<nlohmann::json> {
        auto offer = resource_of<updater::Offer>(app, args, "updater:download");
        if (!offer) return offer.error();
        auto u = app.updater();
        if (!u) return u.error();
        auto archive = updater::download(*u, **offer, no_progress, nullptr);
        if (!archive) return archive.error();
        // The Offer resource is left open, so the same rid can be downloaded again; the page
        // installs with the new rid.
        auto rid = backend_of(app).resources.add(std::make_shared<Downloaded>(Downloaded{**offer, std::move(*archive)}));
        return nlohmann::json{{"rid", rid}};
    });
    table["updater:install"] = off_the_main_thread([](const AppHandle& app, const CommandArgs& args) -> Result<nlohmann::json> {
        auto downloaded = resource_of<Downloaded>(app, args, "updater:install");
        if (!downloaded) return downloaded.error();
        auto u = app.updater();
        if (!u) return u.error();
        // A failed install leaves the Downloaded resource open, so install can be called again
        // with the same rid.
        if (auto installed = updater::install(*u, (*downloaded)->offer, (*downloaded)->archive); !installed)
            return installed.error();
        (void)backend_of(app).resources.close(*commands::resource_id_arg(args));
        return nlohmann::json(nullptr);
    });
    table["updater:download_and_install"] = off_the_main_thread([no_progress](const AppHandle& app, const CommandArgs& args)
                                                                    -> Result<nlohmann::json> {
        auto offer = resource_of<updater::Offer>(app, args, "updater:download_and_install");
        if (!offer) return offer.error();
        auto u = app.updater();
        if (!u) return u.error();
        // No resource is made for the archive here; the Offer resource stays open.
        if (auto installed = updater::download_and_install(*u, **offer, no_progress, nullptr); !installed)
            return installed.error();
        return nlohmann::json(nullptr);
    });
}

}  // namespace

Result<void> AppHandle::register_component(const updater::UpdaterComponent& component) const {
    Backend& backend = backend_of(*this);
    // A bad config section refuses registration before libcurl or the signature library is
    // touched.
    if (auto checked = updater::check_section(updater_section(backend.context())); !checked) return checked;
    // The libraries' global set-up happens here, on the thread that
    // registers the component, before any check can start on another.
    if (auto ready = updater::http_global_init(); !ready) return ready;
    if (auto ready = updater::signature_global_init(); !ready) return ready;
    auto taken = component;
    backend.registering(taken);
    std::lock_guard lock(backend.components_mutex);
    // Stored as a pointer to const under components_mutex; updater() reads it under the same
    // mutex, so it sees either no component or the whole stored one.
    backend.updater_component = std::make_shared<const updater::UpdaterComponent>(std::move(taken));
    // Runs while the mutex is held.
    register_commands(backend);
    return success();
}

Result<updater::Updater> AppHandle::updater() const {
    Backend& backend = backend_of(*this);
    std::shared_ptr<const updater::UpdaterComponent> component;
    {
        std::lock_guard lock(backend.components_mutex);
        // Only the pointer is copied under the lock; make_updater then runs unlocked, and the
        // shared_ptr keeps the component alive even if another registration replaces it.
        component = backend.updater_component;
    }
    if (!component) return Error{"the updater component is not registered"};
    // Each call builds a fresh Updater from the current config section and package version.
    return updater::make_updater(*component, updater_section(backend.context()), backend.context().package.version);
}

}  // namespace framework
