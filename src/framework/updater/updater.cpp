/*
 * Builds an Updater from a configuration section and the component's registration, then runs the
 * update steps with it. endpoints_of is the one check of the endpoint list, shared by
 * check_section and make_updater. check fetches a manifest from the endpoints, download fetches
 * and verifies the archive, and install hands the verified bytes to install_update;
 * download_and_install runs the last two in that order. Each request copies the updater's HTTP
 * options before changing them, so an Updater is never modified.
 */
#include "framework/updater/updater.hpp"

#include "framework/base/restart.hpp"
#include "framework/updater/signature.hpp"

namespace framework::updater {
namespace {

// The section needs a non-empty array of strings, each parsing as an https URL. One bad entry
// rejects the whole section; it is never skipped.
Result<std::vector<Url>> endpoints_of(const nlohmann::ordered_json& section) {
    auto it = section.find("endpoints");
    if (it == section.end() || !it->is_array() || it->empty())
        return Error{"Updater does not have any endpoints set."};
    std::vector<Url> out;
    for (const auto& e : *it) {
        if (!e.is_string()) return Error{"invalid updater endpoint: expected a string"};
        auto url = Url::parse(e.get<std::string>());
        if (!url) return Error{"invalid updater endpoint " + e.get<std::string>() + ": " + url.error().message};
        if (url->scheme() != "https")
            return Error{"The updater endpoint \"" + url->href() + "\" must use the https scheme"};
        out.push_back(std::move(url).value());
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> running_executable() { return executable_at_start(); }

Result<void> check_section(const nlohmann::ordered_json& section) {
    auto endpoints = endpoints_of(section);
    if (!endpoints) return endpoints.error();
    return success();
}

Result<Updater> make_updater(const UpdaterComponent& component, const nlohmann::ordered_json& section,
                             const Version& running) {
    auto endpoints = endpoints_of(section);
    if (!endpoints) return endpoints.error();
    Updater u;
    u.endpoints = std::move(endpoints).value();
    // A missing or non-string "pubkey" leaves the field at its default rather than failing here.
    if (auto key = section.find("pubkey"); key != section.end() && key->is_string()) u.pubkey = key->get<std::string>();
    u.running = running;
    u.platform_keys = this_platform_keys();
    // A registered executable wins over the path recorded at start-up.
    auto executable = component.executable ? component.executable : running_executable();
    // A bare file name with no parent folder gets the same error as having no path at all.
    if (!executable || executable->parent_path().empty()) return Error{std::string(no_install_text)};
    u.executable = *executable;
    u.install = install_root(*executable);
    // Only a release folder is ever swapped (never a build tree, nor a folder
    // of other programs).
    if (!is_release_folder(u.install, executable->filename().string())) return Error{std::string(no_install_text)};
    // Joined with '/', as in "name/1.0.0".
    u.http.user_agent = std::string(user_agent_name) + "/" + std::string(component_version);
    u.http.limits = component.limits;
    u.http.ca_file = component.ca_file;
    // An empty http_get keeps the default set in Updater's initializer.
    if (component.http_get) u.http_get = component.http_get;
    u.install_steps = component.install_steps ? *component.install_steps : InstallSteps::system();
    return u;
}

Result<std::optional<Offer>> check(const Updater& updater) {
    // Seeded so that an empty endpoint list still returns an error.
    Result<std::optional<Offer>> last = Error{"Updater does not have any endpoints set."};
    for (const auto& endpoint : updater.endpoints) {
        HttpOptions http = updater.http;
        http.max_body = manifest_limit;
        auto response = updater.http_get(endpoint.href(), "application/json", http);
        // A transport failure, or an answer that read_check_response rejects, moves on to the next
        // endpoint. For example, if the first endpoint is down and the second answers well, the
        // second's result is returned. If every endpoint fails, the last endpoint's error is
        // returned.
        if (!response) {
            last = response.error();
            continue;
        }
        last = read_check_response(response->status, response->body, updater.running, updater.platform_keys);
        if (last) return last;
    }
    return last;
}

Result<std::string> download(const Updater& updater, const Offer& offer,
                             std::function<void(std::size_t, std::optional<std::uint64_t>)> on_piece,
                             std::function<void()> on_finished) {
    HttpOptions http = updater.http;
    http.on_piece = std::move(on_piece);
    http.max_body = archive_limit;
    auto response = updater.http_get(offer.download_url.href(), "application/octet-stream", http);
    if (!response) return response.error();
    // Any status outside 200–299, for example 404, fails before verification is tried.
    if (response->status < 200 || response->status > 299)
        return Error{"Download request failed with status: " + status_text(response->status)};
    // Runs once the body has arrived, before verification, so it runs even when the signature is
    // then refused.
    if (on_finished) on_finished();
    auto trusted_comment = verify_release(updater.pubkey, offer.signature, response->body);
    if (!trusted_comment) return trusted_comment.error();
    // A valid signature is not enough: its trusted comment must also name this offer's version.
    if (auto signed_for = check_signed_version(*trusted_comment, offer.version); !signed_for) return signed_for.error();
    return std::move(response->body);
}

Result<void> install(const Updater& updater, const Offer& offer, std::string_view archive) {
    return install_update(archive, offer.signature, updater.executable, updater.install_steps);
}

Result<void> download_and_install(const Updater& updater, const Offer& offer,
                                  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_piece,
                                  std::function<void()> on_finished) {
    // install only ever sees an archive that passed both checks in download.
    auto archive = download(updater, offer, std::move(on_piece), std::move(on_finished));
    if (!archive) return archive.error();
    return install(updater, offer, *archive);
}

}  // namespace framework::updater
