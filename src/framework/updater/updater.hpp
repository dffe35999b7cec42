// The updater component: reads the update manifest from the configured
// endpoint, compares versions, downloads the archive, verifies its minisign
// signature against the configured public key and installs it in place of
// the running install. Toolkit-free; reached through the application handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/base/result.hpp"
#include "framework/base/semver.hpp"
#include "framework/updater/download.hpp"
#include "framework/updater/install.hpp"
#include "framework/updater/manifest.hpp"

namespace framework::updater {

inline constexpr std::string_view user_agent_name = "kestrova-updater";
inline constexpr std::string_view component_version = "1.0.0";

// The most an update manifest and an update archive may hold: far above
// what a manifest or a desktop release ever needs.
inline constexpr std::uint64_t manifest_limit = std::uint64_t{1} << 20;  // 1 MiB
inline constexpr std::uint64_t archive_limit = std::uint64_t{2} << 30;   // 2 GiB

// How the component is registered. The defaults are the product's; tests
// trust their own CA, shorten the stall limits and replace the installer's
// effects.
struct UpdaterComponent {
    HttpLimits limits;
    std::optional<std::filesystem::path> ca_file;
    std::optional<InstallSteps> install_steps;
    // The running executable; by default the one this process runs.
    std::optional<std::filesystem::path> executable;
    // Stands in for the HTTP client when set (tests that make no request).
    HttpGet http_get;
};

// An updater, configured from the component's registration, its section
// of the configuration record and the running version.
struct Updater {
    std::vector<Url> endpoints;
    std::string pubkey;
    Version running;
    std::vector<std::string> platform_keys;
    std::filesystem::path executable;  // the running executable
    std::filesystem::path install;     // the running install's folder: a release folder
    HttpOptions http;
    HttpGet http_get = updater::http_get;
    InstallSteps install_steps;
};

// Checks the registration: the section must name https endpoints.
Result<void> check_section(const nlohmann::ordered_json& section);

// Builds an updater from the section ({"endpoints": [...], "pubkey": ...}).
Result<Updater> make_updater(const UpdaterComponent& component, const nlohmann::ordered_json& section,
                             const Version& running);

// Asks the endpoints in turn; the first answer that is not an error counts.
Result<std::optional<Offer>> check(const Updater& updater);

// Downloads the offer's archive and verifies it and its signed version:
// the archive, held whole in memory.
Result<std::string> download(const Updater& updater, const Offer& offer,
                             std::function<void(std::size_t piece, std::optional<std::uint64_t> total)> on_piece,
                             std::function<void()> on_finished);

// Installs the offer's verified archive in place of the running install.
Result<void> install(const Updater& updater, const Offer& offer, std::string_view archive);

// Downloads the offer's archive, verifies it and its signed version, and
// installs it. Nothing is unpacked before the signature holds.
Result<void> download_and_install(const Updater& updater, const Offer& offer,
                                  std::function<void(std::size_t piece, std::optional<std::uint64_t> total)> on_piece,
                                  std::function<void()> on_finished);

// The path of the executable this process runs, read once at start-up
// (after an update, /proc/self/exe names the replaced file).
std::optional<std::filesystem::path> running_executable();

}  // namespace framework::updater
