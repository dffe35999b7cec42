// The service's cookies across starts: a cookie with Max-Age is kept in the
// engine's store and comes back with the next start, a session cookie does
// not, and the store is the user's alone.
#include <sys/stat.h>

#include "accessibility.hpp"
#include "fixture.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// The page's cookies: one that lasts a day, and one for the session; and
// an item of local storage, which the engine kept before.
const std::string set_cookies =
    "localStorage.setItem('kept', 'local');"
    "document.cookie = 'kept=day-long; Max-Age=86400; Secure; Path=/';"
    "document.cookie = 'session=this-run; Secure; Path=/';"
    "return document.cookie;";

class Cookies : public WithAccessibility<ShellTest> {
protected:
    // Where the engine keeps this program's data: $XDG_DATA_HOME/<program>.
    fs::path data_folder() { return home().data() / BuildPaths::app().filename(); }

    // Starts the app (on the accessibility bus) and waits for the root page.
    bool start() {
        launch(BuildPaths::app(), AccessibilityBus::app_env());
        if (!wait_for_main_window()) {
            ADD_FAILURE() << "no window titled \"Kestrova\" appeared";
            return false;
        }
        if (!wait_until([&] { return service().events("load").size() > loads_seen; }, 30s)) {
            ADD_FAILURE() << "the service's root page did not report that it loaded";
            return false;
        }
        loads_seen = service().events("load").size();
        return true;
    }

    bool quit() {
        if (!wait_until([&] { return a11y().menus(app().pid()).has_value(); }, 30s, 200ms)) {
            ADD_FAILURE() << "the app's menu bar never showed on the accessibility bus";
            return false;
        }
        if (!a11y().choose(app().pid(), {"Kestrova", "Quit"})) return false;
        auto status = app().process.wait(15s);
        if (!status || *status != 0) {
            ADD_FAILURE() << "Quit did not end the app with status 0: " << app().stderr_text();
            return false;
        }
        return true;
    }

    // The Cookie header of each request for the root page, in order.
    std::vector<std::string> root_cookie_headers() {
        std::vector<std::string> found;
        for (const auto& r : service().requests())
            if (r.value("path", "") == "/" && !r.contains("event"))
                found.push_back(r["headers"].value("cookie", ""));
        return found;
    }

    std::string page_cookies() {
        auto seen = service().run_in_page("return document.cookie;");
        if (!seen || (*seen)["ok"] != true) return "<no answer: " + (seen ? seen->dump() : std::string()) + ">";
        return (*seen)["value"];
    }

    static mode_t mode_of(const fs::path& path) {
        struct stat st{};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    std::size_t loads_seen = 0;
};

TEST_F(Cookies, ACookieWithMaxAgeIsKeptAcrossQuitAndStartASessionCookieIsNot) {
    service().set_route(Route::page("/", service_page("Kestrova e2e cookies")));
    service().start();
    ASSERT_TRUE(start());
    auto set = service().run_in_page(set_cookies);
    ASSERT_TRUE(set && (*set)["ok"] == true) << (set ? set->dump() : "no answer");
    ASSERT_EQ((*set)["value"], "kept=day-long; session=this-run");
    ASSERT_TRUE(quit());

    ASSERT_TRUE(start());
    auto headers = root_cookie_headers();
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0], "") << "the first start had no cookie";
    EXPECT_EQ(headers[1], "kept=day-long") << "the next start's first request";
    EXPECT_EQ(page_cookies(), "kept=day-long");
    auto local = service().run_in_page("return localStorage.getItem('kept');");
    EXPECT_TRUE(local && (*local)["value"] == "local") << (local ? local->dump() : "no answer");

    // The store is the user's alone, beside what the engine already keeps
    // for this program.
    EXPECT_TRUE(fs::is_directory(data_folder() / "localstorage"));
    EXPECT_EQ(mode_of(data_folder()), 0700u);
    EXPECT_TRUE(fs::is_regular_file(data_folder() / "cookies.sqlite"));
    EXPECT_EQ(mode_of(data_folder() / "cookies.sqlite"), 0600u);
}

TEST_F(Cookies, AWideFolderLeftByAnOlderRunIsTightenedUnderAnOpenUmask) {
    fs::create_directories(data_folder() / "localstorage");
    ::chmod(data_folder().c_str(), 0755);
    service().set_route(Route::page("/", service_page("Kestrova e2e cookie modes")));
    service().start();
    const mode_t saved = ::umask(0);
    const bool started = start();
    ::umask(saved);
    ASSERT_TRUE(started);
    auto set = service().run_in_page(set_cookies);
    ASSERT_TRUE(set && (*set)["ok"] == true) << (set ? set->dump() : "no answer");
    // The engine writes the cookie into its store.
    ASSERT_TRUE(quit());
    EXPECT_EQ(mode_of(data_folder()), 0700u);
    EXPECT_EQ(mode_of(data_folder() / "cookies.sqlite"), 0600u);
    EXPECT_GT(fs::file_size(data_folder() / "cookies.sqlite"), 0u) << "nothing was stored";
    for (const auto& entry : fs::directory_iterator(data_folder())) {
        const auto name = entry.path().filename().string();
        if (name.rfind("cookies.sqlite", 0) == 0) {
            EXPECT_EQ(mode_of(entry.path()) & 077, 0u) << name << " may be read by others";
        }
    }
}

}  // namespace
}  // namespace e2e
