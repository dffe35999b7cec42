// The main window's build, page-load and download handlers and the
// offline-page watcher, against a backend that records what they ask for.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string_view>
#include <thread>

#include "main_window/internal.hpp"
#include "recording_backend.hpp"

namespace {

using framework::DownloadEvent;
using framework::PageLoadEvent;
using framework::Url;
using testing_support::RecordedRequest;
using testing_support::RecordingBackend;
using Kind = framework::WindowRequest::Kind;

// An unparsable text is reported as a non-fatal failure that names the text.
Url url(const char* text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.value();
}

// A configured window record with create set to false, pointing at an external page and sized 1280
// by 800; only the label and page vary between tests.
framework::WindowRecord record(std::string label, std::string page = "https://kestrova.example/") {
    framework::WindowRecord r;
    r.label = std::move(label);
    r.create = false;
    r.url.kind = framework::WindowUrl::Kind::external;
    r.url.url = url(page.c_str());
    r.title = "Kestrova";
    r.width = 1280;
    r.height = 800;
    return r;
}

// Keeps the records in the given order, which matters because create looks for a record labelled
// main and earlier records come first.
framework::Context context_with(std::vector<framework::WindowRecord> records) {
    framework::Context c;
    c.config.identifier = "ai.harvelin.meet";
    c.config.windows = std::move(records);
    return c;
}

// The backend is declared first, so it is built before the app handle that shares it.
struct Fixture {
    std::shared_ptr<RecordingBackend> backend;
    framework::AppHandle app;
    explicit Fixture(std::vector<framework::WindowRecord> records)
        : backend(std::make_shared<RecordingBackend>(context_with(std::move(records)))), app(backend) {}
};

// True once main has been asked to navigate to the built-in offline page; used as a wait_for
// predicate.
bool offline_navigation(const std::vector<RecordedRequest>& requests) {
    for (const auto& r : requests)
        if (r.label == "main" && r.kind == Kind::navigate && r.text == "kestrova://localhost/index.html") return true;
    return false;
}

// Labels match case-sensitively and the first match wins: "Main" is skipped and the later main
// record with another page is ignored. The script gives a loopback HTTP address ending in
// /signed-in whose port varies, so only its start and end are checked.
TEST(MainWindowCreate, BuildsTheFirstRecordLabelledMainWithTheReturnUrlScript) {
    Fixture f({record("Main", "https://other.example/"), record("main"), record("main", "https://second.example/")});
    // An hour-long offline delay keeps the watcher from acting during the test.
    ASSERT_TRUE(main_window::create(f.app, std::chrono::hours(1)).ok());
    auto built = f.backend->built_windows();
    ASSERT_EQ(built.size(), 1u);
    const auto& plan = built[0];
    EXPECT_EQ(plan.options.label, "main");
    EXPECT_EQ(plan.options.url.url->href(), "https://kestrova.example/");
    EXPECT_EQ(plan.options.width, 1280);
    ASSERT_EQ(plan.main_frame_scripts.size(), 1u);
    const std::string& script = plan.main_frame_scripts[0];
    const std::string prefix = "window.__KESTROVA_RETURN__ = \"http://127.0.0.1:";
    // rfind from position 0 can only match at the start, so this is a prefix test that prints the
    // script on failure.
    ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
    EXPECT_TRUE(script.ends_with("/signed-in\";")) << script;
    EXPECT_TRUE(plan.on_page_load && plan.on_new_window && plan.on_download);
}

// Without an exact main label, create succeeds and builds nothing; the 50 ms sleep gives a 1 ms
// watcher time to send a request if one had started.
TEST(MainWindowCreate, WithoutARecordLabelledMainDoesNothing) {
    Fixture f({record("Main"), record("meeting-toast")});
    ASSERT_TRUE(main_window::create(f.app, std::chrono::milliseconds(1)).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(f.backend->built_windows().empty());
    EXPECT_TRUE(f.backend->requests().empty());
}

// The socket descriptors this process holds, and its threads.
std::size_t open_sockets() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    // Counts the /proc/self/fd entries whose link target starts with "socket:". A failed opendir
    // gives zero, and the directory's own descriptor shows up in the listing but is not a socket.
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        // readlink does not terminate its output, so the zeroed buffer and the limit of size minus
        // one keep the text terminated.
        char target[64] = {};
        auto path = std::string("/proc/self/fd/") + entry->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).starts_with("socket:"))
            ++count;
    }
    if (dir) ::closedir(dir);
    return count;
}

std::size_t threads() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    // Each thread is one entry of /proc/self/task; the "." and ".." entries are skipped.
    while (dirent* entry = dir ? ::readdir(dir) : nullptr)
        if (entry->d_name[0] != '.') ++count;
    if (dir) ::closedir(dir);
    return count;
}

TEST(MainWindowCreate, OpensTheHandBackListenerOnlyForAMainRecord) {
    Fixture without({record("Main"), record("meeting-toast")});
    Fixture with({record("main")});
    // Both fixtures are built before counting, so only what create opens is measured.
    const auto sockets = open_sockets(), running = threads();
    ASSERT_TRUE(main_window::create(without.app, std::chrono::hours(1)).ok());
    EXPECT_EQ(open_sockets(), sockets);
    EXPECT_EQ(threads(), running);

    // The same count sees the listener and its thread (and the watcher's).
    ASSERT_TRUE(main_window::create(with.app, std::chrono::hours(1)).ok());
    EXPECT_EQ(open_sockets(), sockets + 1);
    EXPECT_EQ(threads(), running + 2);
}

// The build error comes back as create's error. A main window added afterwards then sees no
// offline navigation, showing that no watcher was waiting.
TEST(MainWindowCreate, ABuildErrorIsReturnedAndNoWatcherStarts) {
    Fixture f({record("main")});
    f.backend->build_error = "no display";
    auto result = main_window::create(f.app, std::chrono::milliseconds(1));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "no display");
    f.backend->add_window("main");
    EXPECT_FALSE(f.backend->wait_for(offline_navigation, std::chrono::milliseconds(200)));
}

// A record on a built-in app path still gets the return-URL script, but no offline navigation
// follows even with a 1 ms delay.
TEST(MainWindowCreate, ABuiltInPageRecordGetsTheScriptButNoWatcher) {
    auto r = record("main");
    r.url = framework::WindowUrl{framework::WindowUrl::Kind::app_path, "index.html", std::nullopt};
    Fixture f({r});
    ASSERT_TRUE(main_window::create(f.app, std::chrono::milliseconds(1)).ok());
    ASSERT_EQ(f.backend->built_windows().size(), 1u);
    EXPECT_EQ(f.backend->built_windows()[0].main_frame_scripts.size(), 1u);
    EXPECT_FALSE(f.backend->wait_for(offline_navigation, std::chrono::milliseconds(200)));
}

// After 20 ms with no finished load of the service origin, main is sent to the offline page
// exactly once.
TEST(OfflineWatcher, SendsMainToTheOfflinePageWhenNothingOfTheServiceLoaded) {
    Fixture f({record("main")});
    ASSERT_TRUE(main_window::create(f.app, std::chrono::milliseconds(20)).ok());
    auto plan = f.backend->built_windows().at(0);
    framework::Window window(f.app, "main");
    // Started events and a finished page of another origin do not count.
    plan.on_page_load(window, url("https://kestrova.example/"), PageLoadEvent::started);
    plan.on_page_load(window, url("https://login.other.example/"), PageLoadEvent::finished);
    ASSERT_TRUE(f.backend->wait_for(offline_navigation));
    auto requests = f.backend->requests();
    // Counts every navigation request to show there is only the one to the offline page.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto& r) { return r.kind == Kind::navigate; }), 1);
}

// A finished load of the service origin, written with the explicit default port and a query, sets
// loaded before the 100 ms delay ends, so no offline navigation comes within 400 ms.
TEST(OfflineWatcher, StaysQuietOnceAServicePageFinishedLoading) {
    Fixture f({record("main")});
    ASSERT_TRUE(main_window::create(f.app, std::chrono::milliseconds(100)).ok());
    auto plan = f.backend->built_windows().at(0);
    framework::Window window(f.app, "main");
    plan.on_page_load(window, url("https://kestrova.example:443/dashboard?x=1"), PageLoadEvent::finished);
    EXPECT_FALSE(f.backend->wait_for(offline_navigation, std::chrono::milliseconds(400)));
}

// Called directly with no window records and no main window: after the delay there is nothing to
// navigate, so no request is recorded.
TEST(OfflineWatcher, DoesNothingWhenMainIsGone) {
    Fixture f({});
    auto loaded = std::make_shared<std::atomic<bool>>(false);
    main_window::show_offline_page_unless_loaded(f.app, loaded, std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(f.backend->requests().empty());
}

// Loaded is set only when a finished page has the same scheme, host ignoring case and effective
// port as the service origin; a missing origin never sets it.
TEST(PageLoad, OnlyAFinishedPageOfTheServiceOriginSetsLoaded) {
    struct Case {
        const char* page;
        PageLoadEvent event;
        bool loaded;
    } cases[] = {
        {"https://kestrova.example/", PageLoadEvent::finished, true},
        {"https://KESTROVA.example:443/a/b?c#d", PageLoadEvent::finished, true},
        {"https://kestrova.example/", PageLoadEvent::started, false},
        {"http://kestrova.example/", PageLoadEvent::finished, false},
        {"https://kestrova.example:8443/", PageLoadEvent::finished, false},
        {"https://www.kestrova.example/", PageLoadEvent::finished, false},
        {"kestrova://localhost/index.html", PageLoadEvent::finished, false},
        {"about:blank", PageLoadEvent::finished, false},
    };
    auto origin = url("https://kestrova.example/").origin();
    for (const auto& c : cases) {
        // A fresh flag per case, so one case's result cannot carry into the next.
        std::atomic<bool> loaded{false};
        main_window::handle_page_load(origin, loaded, url(c.page), c.event);
        EXPECT_EQ(loaded.load(), c.loaded) << c.page;
    }
    std::atomic<bool> loaded{false};
    main_window::handle_page_load(std::nullopt, loaded, url("https://kestrova.example/"), PageLoadEvent::finished);
    EXPECT_FALSE(loaded.load());
}

// Each test writes under a per-process directory in the temp path, removed afterwards; the map
// carries state from the request call to the finish calls.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("kestrova-downloads-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Writes one byte, so the file exists when it is revealed.
    std::filesystem::path file(const char* name) {
        auto p = dir / name;
        std::ofstream(p) << "x";
        return p;
    }
    // Sends a requested event and returns the handler's answer; the handler may note the
    // destination but must not change it.
    bool request(const char* u, std::filesystem::path destination) {
        DownloadEvent e{DownloadEvent::Kind::requested, url(u), destination, std::nullopt, false};
        bool answer = main_window::handle_download(app, map, e);
        EXPECT_EQ(e.destination, destination) << "the proposed destination stays as it was";
        return answer;
    }
    // A finished event has no destination; `path` is the location the download reported, if any.
    bool finish(const char* u, bool success, std::optional<std::filesystem::path> path = std::nullopt) {
        DownloadEvent e{DownloadEvent::Kind::finished, url(u), {}, path, success};
        return main_window::handle_download(app, map, e);
    }

    std::filesystem::path dir;
    std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
    framework::AppHandle app{backend};
    main_window::DownloadMap map;
};

// Entries are keyed by URL. A second request for the same URL replaces the first destination, and
// a success without a reported path reveals the entry and removes it, so the second finish reveals
// nothing.
TEST_F(Downloads, ASuccessfulDownloadRevealsTheAgreedDestinationOnce) {
    auto first = file("a.pdf"), second = file("a (1).pdf");
    EXPECT_TRUE(request("https://kestrova.example/f?id=1", first));
    EXPECT_TRUE(request("https://kestrova.example/f?id=1", second));  // the later one replaces the earlier
    EXPECT_TRUE(finish("https://kestrova.example/f?id=1", true));
    EXPECT_TRUE(finish("https://kestrova.example/f?id=1", true));
    EXPECT_EQ(backend->revealed_items(), std::vector<std::filesystem::path>{second});
}

// A failure removes the entry, so a later success for that URL has nothing to reveal; finish still
// answers true either way.
TEST_F(Downloads, AFailedDownloadIsForgottenAndNotRevealed) {
    EXPECT_TRUE(request("https://kestrova.example/big", file("big.bin")));
    EXPECT_TRUE(finish("https://kestrova.example/big", false));
    EXPECT_TRUE(finish("https://kestrova.example/big", true));
    EXPECT_TRUE(backend->revealed_items().empty());
}

// A reported path is revealed in place of the agreed one and leaves the entry, which the next
// success without a path then reveals.
TEST_F(Downloads, AReportedPathIsRevealedAndTheEntryStays) {
    auto reported = file("reported.txt"), agreed = file("agreed.txt");
    EXPECT_TRUE(request("https://kestrova.example/r", agreed));
    EXPECT_TRUE(finish("https://kestrova.example/r", true, reported));
    EXPECT_TRUE(finish("https://kestrova.example/r", true));
    EXPECT_EQ(backend->revealed_items(), (std::vector<std::filesystem::path>{reported, agreed}));
}

// The agreed file was never written, but the reveal is still attempted and the answer is true; a
// finish for an unknown URL reveals nothing, leaving exactly one reveal.
TEST_F(Downloads, ARevealThatFailsStillAnswersTrue) {
    EXPECT_TRUE(request("https://kestrova.example/gone", dir / "never-written.txt"));
    EXPECT_TRUE(finish("https://kestrova.example/gone", true));
    EXPECT_TRUE(finish("https://kestrova.example/unknown", true));
    EXPECT_EQ(backend->revealed_items().size(), 1u);
}

}  // namespace
