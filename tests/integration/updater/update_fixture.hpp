// What the updater's integration tests share: a local HTTPS update server
// with a test CA, real minisign signatures and real tar.gz archives.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/updater/updater.hpp"
#include "process.hpp"
#include "service.hpp"

namespace updater_test {

namespace fs = std::filesystem;

// The HTTPS update server on 127.0.0.1 (update_server.py), reached as
// https://localhost:<port> with a certificate of a fresh test CA.
class UpdateServer {
public:
    explicit UpdateServer(const fs::path& dir);
    ~UpdateServer();

    std::string url(const std::string& path) const;
    const fs::path& ca() const { return certificates_.ca; }
    // Serves `answer` (see update_server.py) at `path`.
    void route(const std::string& path, nlohmann::json answer);
    void serve_text(const std::string& path, int status, const std::string& body,
                    const std::string& content_type = "application/json");
    void serve_file(const std::string& path, const fs::path& file);
    // Answers `path` with "302 Found" and the location `to`.
    void redirect(const std::string& path, const std::string& to);
    std::vector<nlohmann::json> requests() const;
    void stop();

private:
    fs::path dir_;
    e2e::Certificates certificates_;
    e2e::Process process_;
    int port_ = 0;
    nlohmann::json routes_ = nlohmann::json::object();
};

std::string base64(std::string_view bytes);

// The fixture key pair (tests/fixtures/updater).
fs::path fixture_secret_key();
std::string fixture_pubkey_base64();

struct KeyPair {
    fs::path secret_key;
    std::string pubkey_base64;
};
// A fresh key pair made with `minisign -G`.
KeyPair make_key_pair(const fs::path& dir);

// Signs `file` with `minisign -S` (pre-hashed, or legacy with -l) and
// answers the Base64 of the whole .minisig file.
std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false,
                 const fs::path& secret_key = fixture_secret_key());

// A small release folder: an executable script "kestrova" that prints
// `version`, its desktop entry marking the folder as a release, a file
// "VERSION", a nested file and a link inside.
void make_release_folder(const fs::path& folder, const std::string& version);
// `tar czf out -C <parent> <name>`: one top-level folder.
void make_tar_gz(const fs::path& folder, const fs::path& out);
// An archive with exactly these entries (see make_archive.py).
void make_crafted_archive(const fs::path& out, const nlohmann::json& entries);

std::string read_bytes(const fs::path& path);
// Every name in `dir` (not recursive), sorted.
std::vector<std::string> names_in(const fs::path& dir);

// Options the tests give the component: trust the test CA, short stall limits.
framework::updater::UpdaterComponent test_component(const UpdateServer& server, const fs::path& executable);

}  // namespace updater_test
