// The user session a test gives the app: a home folder of its own with the
// XDG folders, a private D-Bus session bus, a file manager on that bus that
// records what it is asked to show, and a default handler for web, mail and
// phone links that records what it is asked to open.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace e2e {

class TestHome {
public:
    explicit TestHome(const std::filesystem::path& root);

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path config() const { return home_ / ".config"; }
    std::filesystem::path data() const { return home_ / ".local/share"; }
    std::filesystem::path cache() const { return home_ / ".cache"; }
    std::filesystem::path downloads() const { return home_ / "Downloads"; }
    // HOME, the XDG folders and the runtime folder.
    Environment env() const;

private:
    std::filesystem::path home_, runtime_;
};

// A session bus of its own, with no services that start on demand.
class SessionBus {
public:
    explicit SessionBus(const std::filesystem::path& dir);

    const std::string& address() const { return address_; }
    Environment env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

private:
    std::string address_;
    Process daemon_;
};

// Owns org.freedesktop.FileManager1 on the bus and records the calls.
class FakeFileManager {
public:
    FakeFileManager(const std::filesystem::path& dir, const SessionBus& bus, const std::filesystem::path& script_dir);

    struct Call {
        std::string method;  // ShowItems, ShowFolders, ShowItemProperties
        std::vector<std::string> uris;
        std::string startup_id;
    };
    std::vector<Call> calls() const;
    // Calls of ShowItems only.
    std::vector<Call> shown_items() const;

private:
    std::filesystem::path record_;
    Process process_;
};

// The default handler of http, https, mailto and tel URLs in the test home:
// a desktop entry whose command appends its argument to a file.
class DefaultHandlerRecorder {
public:
    static constexpr const char* desktop_id = "kestrova-e2e-default-handler.desktop";

    DefaultHandlerRecorder(const std::filesystem::path& dir, const TestHome& home);
    // Makes it the default handler of these schemes too (before the app
    // starts), so that a URL of theirs that reaches the default handler is
    // recorded rather than refused for want of a handler.
    void also_handle(const std::vector<std::string>& schemes);
    // The URLs handed to the default handler, in order.
    std::vector<std::string> opened() const;
    bool wait_for(const std::string& url, std::chrono::milliseconds timeout) const;

private:
    void write_entries() const;
    std::filesystem::path record_, command_, desktop_entry_, mimeapps_;
    std::vector<std::string> schemes_ = {"http", "https", "mailto", "tel"};
};

// "file://" URI of an absolute path, as GIO writes it.
std::string file_uri(const std::filesystem::path& path);

}  // namespace e2e
