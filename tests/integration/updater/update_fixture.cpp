/*
 * Builds the updater tests' fixtures: a local HTTPS server process, minisign keys and signatures,
 * base64 text, release folders and archives, and an updater component. UpdateServer owns a Python
 * server started with its state directory. The server reads its answers from routes.json in that
 * directory and logs requests to requests.jsonl there. Every route helper rewrites the whole
 * routes.json, and requests() reads the log back. External tools run with tool_env, and check
 * turns a nonzero exit into an exception, so a broken fixture fails the test loudly.
 */
#include "update_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace updater_test {

namespace {

// Tools other than python3, which is called by absolute path, are found only through this PATH.
const e2e::Environment tool_env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};

void check(const e2e::CommandResult& r, const std::string& what) {
    // The message carries the exit status, then stderr, then stdout.
    if (r.status != 0) throw std::runtime_error(what + " failed (" + std::to_string(r.status) + "): " + r.err + r.out);
}

}  // namespace

UpdateServer::UpdateServer(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    certificates_ = e2e::make_certificates(dir_, {"localhost"});
    // The routes file exists, empty, before the script starts, so no path has an answer yet.
    e2e::replace_file(dir_ / "routes.json", "{}");
    e2e::ProcessOptions options;
    options.argv = {"/usr/bin/python3", KESTROVA_UPDATER_TEST_SCRIPTS "/update_server.py", "--state", dir_.string(),
                    "--cert", certificates_.server_cert.string(), "--key", certificates_.server_key.string()};
    options.env = tool_env;
    // Unbuffered output makes the port line reach server.out at once, which the wait below depends
    // on.
    options.env["PYTHONUNBUFFERED"] = "1";
    options.stdout_path = dir_ / "server.out";
    options.stderr_path = dir_ / "server.log";
    process_ = e2e::Process(std::move(options));
    // Polls until a complete "port N" line appears. "port 8443\n" gives stoi("8443\n") = 8443. The
    // poll also stops when the process has exited, rather than waiting out the 30 seconds.
    bool ready = e2e::wait_until([&] {
        auto out = e2e::read_file(dir_ / "server.out");
        if (auto at = out.find("port "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
            port_ = std::stoi(out.substr(at + 5));
            return true;
        }
        return !process_.running();
    }, std::chrono::seconds(30));
    // ready alone also holds after an early exit, so the port check and the server log tell that
    // case apart.
    if (!ready || port_ == 0)
        throw std::runtime_error("the update server did not start: " + e2e::read_file(dir_ / "server.log"));
}

UpdateServer::~UpdateServer() { process_.stop(); }

std::string UpdateServer::url(const std::string& path) const {
    // The host is localhost, the name the certificates were made for.
    return "https://localhost:" + std::to_string(port_) + path;
}

void UpdateServer::route(const std::string& path, nlohmann::json answer) {
    // One path keeps one answer: a new route replaces the old one, and other paths are kept.
    routes_[path] = std::move(answer);
    e2e::replace_file(dir_ / "routes.json", routes_.dump());
}

void UpdateServer::serve_text(const std::string& path, int status, const std::string& body,
                              const std::string& content_type) {
    route(path, {{"status", status}, {"body", body}, {"content_type", content_type}});
}

void UpdateServer::serve_file(const std::string& path, const fs::path& file) {
    route(path, {{"status", 200}, {"body_file", file.string()}});
}

void UpdateServer::redirect(const std::string& path, const std::string& to) {
    // Headers are a list of [name, value] pairs.
    route(path, {{"status", 302}, {"body", ""}, {"headers", nlohmann::json::array({nlohmann::json::array({"Location", to})})}});
}

std::vector<nlohmann::json> UpdateServer::requests() const { return e2e::read_json_lines(dir_ / "requests.jsonl"); }

void UpdateServer::stop() { process_.stop(); }

// Standard alphabet with "=" padding. Five bytes give one full group of four characters, then two
// bytes left give three characters and one "=".
std::string base64(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // i + 2 < size guarantees three bytes are left for a full group.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s : {18, 12, 6, 0}) out += alphabet[(n >> s) & 63];
    }
    // left is 1 or 2 here. One byte ends in "==", two bytes in one "=".
    if (std::size_t left = bytes.size() - i; left > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += left == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

fs::path fixture_secret_key() { return fs::path(KESTROVA_UPDATER_FIXTURES) / "test.key"; }

std::string fixture_pubkey_base64() {
    auto text = e2e::read_file(fs::path(KESTROVA_UPDATER_FIXTURES) / "test.pubkey.b64");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

KeyPair make_key_pair(const fs::path& dir) {
    fs::create_directories(dir);
    KeyPair pair{dir / "other.key", {}};
    // -W makes a key without a password, so signing needs no prompt. -f overwrites an earlier key
    // in dir.
    check(e2e::run_command({"minisign", "-G", "-f", "-W", "-p", (dir / "other.pub").string(), "-s",
                            pair.secret_key.string()},
                           tool_env),
          "minisign -G");
    // The whole .pub file is base64-encoded, not just the key line inside it.
    pair.pubkey_base64 = base64(read_bytes(dir / "other.pub"));
    return pair;
}

std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy, const fs::path& secret_key) {
    fs::path sig = file;
    sig += ".minisig";
    // The signature goes to file + ".minisig" next to the file. The whole signature file,
    // base64-encoded, is what a manifest carries.
    std::vector<std::string> argv{"minisign", "-S", "-s", secret_key.string(), "-m", file.string(),
                                  "-x", sig.string(), "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    check(e2e::run_command(argv, tool_env), "minisign -S");
    return base64(read_bytes(sig));
}

void make_release_folder(const fs::path& folder, const std::string& version) {
    fs::create_directories(folder / "share" / "icons");
    e2e::write_file(folder / "kestrova", "#!/bin/sh\necho " + version + "\n");
    // rwxr-xr-x, so the script can be run as the release's executable.
    fs::permissions(folder / "kestrova", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    e2e::write_file(folder / "VERSION", version + "\n");
    e2e::write_file(folder / "kestrova.desktop",
                    "[Desktop Entry]\nType=Application\nName=Kestrova\nExec=kestrova\nX-Kestrova-Release=true\n");
    e2e::write_file(folder / "share" / "icons" / "32x32.png", "icon of " + version);
    // The relative link needs a fresh folder: create_symlink throws if icon.png already exists.
    fs::create_symlink("share/icons/32x32.png", folder / "icon.png");
}

void make_tar_gz(const fs::path& folder, const fs::path& out) {
    // Archiving from the parent makes the folder's name the top entry, e.g.
    // kestrova-0.1.4/VERSION.
    check(e2e::run_command({"tar", "czf", out.string(), "-C", folder.parent_path().string(),
                            folder.filename().string()},
                           tool_env),
          "tar czf");
}

void make_crafted_archive(const fs::path& out, const nlohmann::json& entries) {
    // The entries are written beside the output as out + ".json", which the script reads.
    fs::path entries_file = out;
    entries_file += ".json";
    e2e::write_file(entries_file, entries.dump());
    check(e2e::run_command({"/usr/bin/python3", KESTROVA_UPDATER_TEST_SCRIPTS "/make_archive.py", out.string(),
                            entries_file.string()},
                           tool_env),
          "make_archive.py");
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Sorted so comparisons do not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

framework::updater::UpdaterComponent test_component(const UpdateServer& server, const fs::path& executable) {
    framework::updater::UpdaterComponent c;
    // Trusts the test server's CA, so HTTPS to localhost verifies.
    c.ca_file = server.ca();
    c.limits.connect = std::chrono::seconds(30);
    // A transfer that stays too slow for this long is given up, which is what ends stalled routes.
    c.limits.low_speed_time = std::chrono::seconds(3);
    c.executable = executable;
    return c;
}

}  // namespace updater_test
