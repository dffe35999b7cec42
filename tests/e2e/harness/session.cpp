/*
 * Prepares the desktop surroundings a test process runs in. TestHome is a home directory with XDG
 * directories and their environment. SessionBus is a private dbus-daemon child whose address the
 * other helpers take. FakeFileManager is a Python program on that bus that logs the calls it gets.
 * DefaultHandlerRecorder is a desktop entry plus mimeapps.list that route URL schemes to a script
 * logging each URL. Each helper writes to a file under `dir`, which the test reads back. A
 * SessionBus must exist before a FakeFileManager, because the latter takes its environment from
 * the bus.
 */
#include "session.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "service.hpp"

namespace e2e {

TestHome::TestHome(const std::filesystem::path& root) : home_(root / "home"), runtime_(root / "runtime") {
    for (const auto& dir : {config(), data() / "applications", cache(), downloads(), runtime_})
        std::filesystem::create_directories(dir);
    // The XDG base directory rules require the runtime directory to be accessible only to its
    // owner.
    chmod(runtime_.c_str(), 0700);
    // Puts the Desktop and Downloads user directories under $HOME, in the shell-style format that
    // xdg-user-dirs reads.
    write_file(config() / "user-dirs.dirs",
               "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
}

Environment TestHome::env() const {
    return {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", config().string()},
            {"XDG_DATA_HOME", data().string()},
            {"XDG_CACHE_HOME", cache().string()},
            {"XDG_DOWNLOAD_DIR", downloads().string()},
            {"XDG_RUNTIME_DIR", runtime_.string()}};
}

SessionBus::SessionBus(const std::filesystem::path& dir) {
    const auto config = dir / "session-bus.conf";
    // The bus is a session bus on a Unix socket in `dir`, with EXTERNAL authentication. Its policy
    // lets any client send to anything, own any name, and eavesdrop.
    write_file(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                       "<busconfig>\n  <type>session</type>\n"
                       "  <listen>unix:path=" + (dir / "session-bus").string() + "</listen>\n"
                       "  <auth>EXTERNAL</auth>\n"
                       "  <policy context=\"default\">\n"
                       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                       "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
                       "  </policy>\n</busconfig>\n");
    // The daemon stays this process's child, so that it is stopped by its PID
    // like the rest; it prints its address once it accepts clients.
    const auto out = dir / "session-bus.out";
    ProcessOptions options;
    options.argv = {"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=1"};
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.stdout_path = out;
    options.stderr_path = dir / "session-bus.log";
    daemon_ = Process(std::move(options));
    // The first line printed is the bus address. The wait ends at a newline or when the daemon
    // exits. A timeout is caught by the check below, not by this return value.
    wait_until([&] { return read_file(out).find('\n') != std::string::npos || !daemon_.running(); }, 20s, 20ms);
    const std::string printed = read_file(out);
    // The address is the first printed line without its newline; it is empty when nothing was
    // printed.
    address_ = printed.substr(0, printed.find('\n'));
    if (address_.empty() || !daemon_.running())
        throw std::runtime_error("dbus-daemon did not start: " + read_file(dir / "session-bus.log"));
}

FakeFileManager::FakeFileManager(const std::filesystem::path& dir, const SessionBus& bus,
                                 const std::filesystem::path& script_dir)
    : record_(dir / "file-manager.jsonl") {
    const auto out = dir / "file-manager.out";
    ProcessOptions options;
    options.argv = {"/usr/bin/python3", (script_dir / "file_manager.py").string(), record_.string()};
    // Starts from the bus environment so the program connects to the private bus, then sets PATH
    // on top of it.
    options.env = bus.env();
    options.env["PATH"] = "/usr/bin:/bin";
    options.stdout_path = out;
    options.stderr_path = dir / "file-manager.log";
    process_ = Process(std::move(options));
    if (!wait_until([&] { return read_file(out).find("ready") != std::string::npos || !process_.running(); }, 20s,
                    50ms) ||
        !process_.running())
        throw std::runtime_error("the file manager stand-in did not start:\n" + read_file(dir / "file-manager.log"));
}

std::vector<FakeFileManager::Call> FakeFileManager::calls() const {
    std::vector<Call> calls;
    // Missing fields come back as empty text or an empty list, so a partial record still yields a
    // Call.
    for (const auto& record : read_json_lines(record_))
        calls.push_back({record.value("method", ""), record.value("uris", std::vector<std::string>{}),
                         record.value("startup_id", "")});
    return calls;
}

std::vector<FakeFileManager::Call> FakeFileManager::shown_items() const {
    auto all = calls();
    std::erase_if(all, [](const Call& c) { return c.method != "ShowItems"; });
    return all;
}

DefaultHandlerRecorder::DefaultHandlerRecorder(const std::filesystem::path& dir, const TestHome& home)
    : record_(dir / "default-handler.txt"),
      command_(dir / "record-default-handler"),
      desktop_entry_(home.data() / "applications" / desktop_id),
      mimeapps_(home.config() / "mimeapps.list") {
    // The script appends its first argument as one line to the record file; the record path is
    // single-quoted in the script.
    write_file(command_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_.string() + "'\n");
    // Owner read/write/execute plus group read/execute, so the desktop entry's Exec can run the
    // script.
    std::filesystem::permissions(command_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec);
    write_entries();
}

// Adds only schemes not yet present, keeps their order, and rewrites both files each time.
void DefaultHandlerRecorder::also_handle(const std::vector<std::string>& schemes) {
    for (const auto& scheme : schemes)
        if (std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) schemes_.push_back(scheme);
    write_entries();
}

// For schemes {"mailto"}, MimeType becomes "x-scheme-handler/mailto;" and the line
// "x-scheme-handler/mailto=<desktop_id>" appears under both Default Applications and Added
// Associations.
void DefaultHandlerRecorder::write_entries() const {
    std::string mime_types, defaults;
    for (const auto& scheme : schemes_) {
        mime_types += "x-scheme-handler/" + scheme + ";";
        defaults += "x-scheme-handler/" + scheme + "=" + desktop_id + "\n";
    }
    write_file(desktop_entry_,
               "[Desktop Entry]\nType=Application\nName=Kestrova e2e default handler\n"
               "Exec=" + command_.string() + " %u\nMimeType=" + mime_types + "\nNoDisplay=true\n");
    write_file(mimeapps_,
               "[Default Applications]\n" + defaults + "\n[Added Associations]\n" + defaults);
}

// One URL per recorded line; an empty record file gives none.
std::vector<std::string> DefaultHandlerRecorder::opened() const {
    std::vector<std::string> urls;
    std::istringstream lines(read_file(record_));
    for (std::string line; std::getline(lines, line);) urls.push_back(line);
    return urls;
}

bool DefaultHandlerRecorder::wait_for(const std::string& url, std::chrono::milliseconds timeout) const {
    return wait_until([&] {
        auto urls = opened();
        return std::find(urls.begin(), urls.end(), url) != urls.end();
    }, timeout);
}

std::string file_uri(const std::filesystem::path& path) {
    static const char* const hex = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

}  // namespace e2e
