/*
 * Sets up the HTTPS test service and the machine state it needs. make_certificates has openssl
 * make a CA and a server certificate. HostOverlay bind-mounts copies of /etc/hosts and the CA
 * bundle over the real files. TestService runs the Python service as a child process. The test and
 * the service talk only through files in the state directory: set_route rewrites routes.json, and
 * run_in_page appends to scripts.jsonl. The service's observations.jsonl and requests.jsonl are
 * read back through read_json_lines. Every wait re-reads its whole file on each poll and answers
 * the first matching record in file order.
 */
#include "service.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace e2e {

namespace {

// Turns a nonzero exit status into an exception that carries the command's stderr, so a setup step
// never goes on with a file that was not made.
void check(const CommandResult& result, const std::string& what) {
    if (result.status != 0) throw std::runtime_error(what + " failed: " + result.err);
}

// The environment handed to openssl and to the service process: a fixed PATH for finding the
// tools, and nothing else from the test's own environment.
const Environment tool_env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};

}  // namespace

// Runs three openssl steps. First it makes a self-signed EC P-256 CA valid for two days. Next it
// makes a key and CSR whose CN is the first host. Last it signs that CSR with an extension file
// that lists every host as a subject alternative name. An empty `hosts` throws std::out_of_range
// from at(0) before any server key is made. ca.key, server.csr and server.ext stay in `dir` next
// to the results.
Certificates make_certificates(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
    Certificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    // -nodes leaves the CA key unencrypted, so the signing step below can use it without a
    // passphrase.
    check(run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", ca_key, "-out", c.ca, "-days", "2", "-subj", "/CN=Kestrova e2e test CA",
                       "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                      tool_env),
          "making the test CA");
    check(run_command({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", c.server_key, "-out", csr, "-subj", "/CN=" + hosts.at(0)},
                      tool_env),
          "making the server key");
    std::string names;
    // Builds the SAN list, e.g. {"a.test", "b.test"} gives "DNS:a.test,DNS:b.test".
    for (const auto& host : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + host;
    write_file(ext, "subjectAltName=" + names +
                        "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature"
                        "\nextendedKeyUsage=serverAuth\n");
    // -CAcreateserial lets openssl create the serial-number file it needs the first time this CA
    // signs.
    check(run_command({"openssl", "x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", ca_key, "-CAcreateserial",
                       "-out", c.server_cert, "-days", "2", "-extfile", ext},
                      tool_env),
          "signing the server certificate");
    return c;
}

namespace {

const char* const hosts_file = "/etc/hosts";
const char* const ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

HostOverlay::HostOverlay(const std::filesystem::path& dir, const std::vector<std::string>& hosts,
                         const std::filesystem::path& ca) {
    // The bind mounts below would otherwise replace the machine's own /etc files for every
    // process.
    if (!in_private_namespaces())
        throw std::runtime_error("refusing to change /etc outside a private mount namespace");
    std::string host_lines = read_file(hosts_file);
    // Ends the last existing line with a newline, so the appended entry is a line of its own; an
    // empty hosts file is left as it is.
    if (!host_lines.empty() && host_lines.back() != '\n') host_lines += '\n';
    host_lines += "127.0.0.1";
    for (const auto& host : hosts) host_lines += " " + host;
    host_lines += "\n";
    const auto hosts_copy = dir / "hosts", bundle_copy = dir / "ca-certificates.crt";
    write_file(hosts_copy, host_lines);
    // The system bundle comes first and the test CA is appended, so the usual roots stay in the
    // bundle and the test CA is added to them.
    write_file(bundle_copy, read_file(ca_bundle) + "\n" + read_file(ca));
    for (const auto& [source, target] : {std::pair{hosts_copy.string(), std::string(hosts_file)},
                                         std::pair{bundle_copy.string(), std::string(ca_bundle)}}) {
        // A target goes into mounted_ only after its mount succeeds, so the destructor unmounts
        // just what is in place.
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "bind-mounting " + target);
        mounted_.push_back(target);
    }
}

HostOverlay::~HostOverlay() {
    // Unmounts in reverse order of mounting. MNT_DETACH detaches the mount even while a process
    // still has the file open. Failures are not reported.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

// Keeps the defaults of status 200 and an HTML content type.
Route Route::page(std::string path, std::string html, std::string host) {
    Route r;
    r.path = std::move(path);
    r.body = std::move(html);
    r.host = std::move(host);
    return r;
}

// A 302 whose Location header carries the target and whose body is empty.
Route Route::redirect(std::string path, std::string location, std::string host) {
    Route r;
    r.path = std::move(path);
    r.host = std::move(host);
    r.status = 302;
    r.content_type = "text/plain; charset=utf-8";
    r.headers = {{"Location", std::move(location)}};
    return r;
}

// The host stays empty, so the download is served on every host. The attachment disposition makes
// the browser save the body as `file_name`.
Route Route::download(std::string path, std::string file_name, std::string content) {
    Route r;
    r.path = std::move(path);
    r.content_type = "application/octet-stream";
    r.headers = {{"Content-Disposition", "attachment; filename=\"" + file_name + "\""}};
    r.body = std::move(content);
    return r;
}

// `title` is put into the HTML unescaped, both in <title> and in <h1>. The page helper script
// loads in <head>, before the body. The #ffd400 background is the same colour as
// TestService::service_colour.
std::string service_page(const std::string& title, const std::string& body_html) {
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title>\n<style>html,body{margin:0;height:100%;background:#ffd400;color:#111;"
           "font:18px sans-serif}body{box-sizing:border-box;padding:32px}h1{margin:0 0 12px;font-size:28px}"
           "</style>\n<script src=\"/__harness.js\"></script></head>\n<body><h1>" + title +
           "</h1><p>A page of the Kestrova test service, loaded from <code id=\"kestrova-test-location\"></code></p>\n" + body_html + "</body></html>\n";
}

TestService::TestService(const std::filesystem::path& dir, Certificates certificates,
                         std::filesystem::path script_dir)
    : dir_(dir), certificates_(std::move(certificates)), script_dir_(std::move(script_dir)) {
    std::filesystem::create_directories(dir_);
    // Starts with an empty route table, so a state directory left from an earlier run serves
    // nothing until set_route is called.
    replace_file(dir_ / "routes.json", "[]");
}

void TestService::start() {
    // Calling start while the service runs does nothing.
    if (process_.running()) return;
    const auto out = dir_ / "service.out";
    // Removes old output so that a "ready" left from an earlier run cannot end the wait below.
    std::filesystem::remove(out);
    ProcessOptions options;
    // Debian's python3, which has what the helpers import.
    options.argv = {"/usr/bin/python3", (script_dir_ / "test_service.py").string(), "--state", dir_.string(),
                    "--cert", certificates_.server_cert.string(), "--key", certificates_.server_key.string()};
    options.env = tool_env;
    options.env["PYTHONUNBUFFERED"] = "1";
    options.stdout_path = out;
    options.stderr_path = log_path();
    process_ = Process(std::move(options));
    // Polls every 50 ms for up to 20 s until the service prints "ready" or exits. A timeout and an
    // exit both lead to the exception below, which carries the service log.
    bool ready = wait_until([&] {
        return read_file(out).find("ready") != std::string::npos || !process_.running();
    }, 20s, 50ms);
    if (!ready || !process_.running())
        throw std::runtime_error("the test service did not start (is 127.0.0.1:443 taken?):\n" +
                                 read_file(log_path()));
}

void TestService::stop() { process_.stop(); }

void TestService::set_route(const Route& route) {
    // A route is keyed by path and host, so the same path can have one answer per host plus a
    // catch-all answer.
    std::erase_if(routes_, [&](const Route& r) { return r.path == route.path && r.host == route.host; });
    routes_.push_back(route);
    // Rewrites the whole route table on each call, not only the route that changed.
    auto all = nlohmann::json::array();
    for (const auto& r : routes_) {
        nlohmann::json j = {{"path", r.path}, {"host", r.host}, {"status", r.status},
                            {"content_type", r.content_type}, {"headers", r.headers},
                            {"body", r.body}, {"repeat", r.repeat}, {"delay", r.delay}};
        // Optional fields are written only when set, so a route without them has no such keys.
        if (r.drop_after) j["drop_after"] = *r.drop_after;
        if (!r.body_file.empty()) j["body_file"] = r.body_file;
        all.push_back(std::move(j));
    }
    // Routes for a host come before the catch-all ones for the same path.
    std::stable_partition(all.begin(), all.end(), [](const nlohmann::json& j) { return !j["host"].get<std::string>().empty(); });
    replace_file(dir_ / "routes.json", all.dump(2));
}

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> records;
    std::string text = read_file(path);
    std::size_t start = 0;
    // Parses only text that ends in '\n'. Unterminated trailing text is skipped, e.g.
    // "{...}\n{\"a" gives one record. A line that does not parse is discarded instead of throwing.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        auto record = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                            text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        if (!record.is_discarded()) records.push_back(std::move(record));
    }
    return records;
}

std::vector<nlohmann::json> TestService::observations() const { return read_json_lines(dir_ / "observations.jsonl"); }

std::vector<nlohmann::json> TestService::requests() const { return read_json_lines(dir_ / "requests.jsonl"); }

std::optional<nlohmann::json> TestService::wait_for_observation(const Match& match,
                                                                std::chrono::milliseconds timeout) const {
    // Returns nullopt when nothing matched within `timeout`; otherwise it returns the first match
    // in file order.
    std::optional<nlohmann::json> found;
    wait_until([&] {
        for (auto& o : observations()) {
            if (match(o)) {
                found = std::move(o);
                return true;
            }
        }
        return false;
    }, timeout);
    return found;
}

namespace {

// Only records whose "data" is an object with a matching "event" count. An empty `host` matches
// records from any host.
bool is_event(const nlohmann::json& record, const std::string& event, const std::string& host) {
    auto data = record.find("data");
    return data != record.end() && data->is_object() && data->value("event", "") == event &&
           (host.empty() || record.value("host", "") == host);
}

}  // namespace

std::optional<nlohmann::json> TestService::wait_for_event(const std::string& event, std::chrono::milliseconds timeout,
                                                          const std::string& host, double after) const {
    return wait_for_observation([&](const nlohmann::json& record) {
        // The time must be strictly later than `after`. A record without "t" counts as 0, so with
        // the default after = 0 it never matches.
        return is_event(record, event, host) && record.value("t", 0.0) > after;
    }, timeout);
}

std::optional<nlohmann::json> TestService::wait_for_event_where(const std::string& event, const std::string& key,
                                                                const std::string& value,
                                                                std::chrono::milliseconds timeout) const {
    return wait_for_observation([&](const nlohmann::json& record) {
        if (!is_event(record, event, "")) return false;
        const auto& data = record["data"];
        auto member = data.find(key);
        // Only string members match; a number 5 does not match the text "5".
        return member != data.end() && member->is_string() && *member == value;
    }, timeout);
}

std::vector<nlohmann::json> TestService::events(const std::string& event, const std::string& host) const {
    auto all = observations();
    std::erase_if(all, [&](const nlohmann::json& record) { return !is_event(record, event, host); });
    return all;
}

std::optional<nlohmann::json> TestService::wait_for_service_event(const std::string& event, const std::string& path,
                                                                  std::chrono::milliseconds timeout) const {
    std::optional<nlohmann::json> found;
    wait_until([&] {
        for (auto& r : requests()) {
            // Service records keep "event" at the top level, not under "data" as page observations
            // do.
            if (r.value("event", "") == event && r.value("path", "") == path) {
                found = std::move(r);
                return true;
            }
        }
        return false;
    }, timeout);
    return found;
}

std::optional<nlohmann::json> TestService::run_in_page(const std::string& script, std::chrono::milliseconds timeout) {
    // Ids start at 1 and are never reused by this object, so the outcome of an earlier script
    // cannot be taken for this one's.
    const int id = ++last_script_;
    const std::string line = nlohmann::json{{"id", id}, {"script", script}}.dump() + "\n";
    // One write to a file opened for appending: the service never sees half a line
    // as a whole one.
    int fd = open((dir_ / "scripts.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "scripts.jsonl");
    ssize_t written = write(fd, line.data(), line.size());
    close(fd);
    // A short write leaves at most part of a line; the exception stops the wait for an outcome
    // that cannot come.
    if (written != static_cast<ssize_t>(line.size())) throw std::runtime_error("cannot hand out a script");
    auto outcome = wait_for_observation([&](const nlohmann::json& record) {
        return is_event(record, "script", "") && record.at("data").value("id", 0) == id;
    }, timeout);
    // The answer is the record's "data" object: the page's report for this id, without the "t" and
    // "host" of the record.
    if (!outcome) return std::nullopt;
    return outcome->at("data");
}

}  // namespace e2e
