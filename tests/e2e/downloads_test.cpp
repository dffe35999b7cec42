// Downloads from the service's pages: a finished one is shown in the file
// manager, a failed one is not.
#include <set>

#include "fixture.hpp"

namespace e2e {
namespace {

class Downloads : public ShellTest {
protected:
    // The names in the downloads folder (links included).
    std::set<std::string> downloaded_files() {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(home().downloads(), ec))
            names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(Downloads, AFinishedDownloadLandsInDownloadsAndIsShownAFailedOneIsNot) {
    const std::string report = "Kestrova meeting notes, e2e download\n";
    service().set_route(Route::download("/files/report.txt", "report.txt", report));
    // 2 MiB announced; the connection drops after about 100 kB.
    auto broken = Route::download("/files/broken.bin", "broken.bin", std::string(64 * 1024, 'x'));
    broken.repeat = 32;
    broken.drop_after = 100000;
    service().set_route(broken);
    ASSERT_TRUE(open_service_root(service_page("Kestrova e2e downloads",
        "<a id=\"report\" href=\"/files/report.txt\">report</a> <a id=\"broken\" href=\"/files/broken.bin\">broken</a>")));

    auto clicked = service().run_in_page("document.getElementById('broken').click();");
    ASSERT_TRUE(clicked && (*clicked)["ok"] == true);
    ASSERT_TRUE(service().wait_for_service_event("dropped", "/files/broken.bin", 15s))
        << "the broken download was never requested";
    // Give the app time to take in the failure before the next download.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(file_manager().shown_items().empty()) << "a failed download was shown";
    EXPECT_EQ(downloaded_files(), std::set<std::string>{}) << "the failed download left a file behind";

    clicked = service().run_in_page("document.getElementById('report').click();");
    ASSERT_TRUE(clicked && (*clicked)["ok"] == true);
    ASSERT_TRUE(wait_until([&] { return !file_manager().shown_items().empty(); }, 20s))
        << "the file manager was never asked to show the download";
    const auto saved = home().downloads() / "report.txt";
    ASSERT_TRUE(std::filesystem::exists(saved)) << "no " << saved;
    EXPECT_EQ(read_file(saved), report);

    // Later calls, had there been any, would have come by now.
    std::this_thread::sleep_for(1s);
    const auto shown = file_manager().shown_items();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].uris, std::vector<std::string>{file_uri(saved)});
    EXPECT_TRUE(service().events("pagehide").empty()) << "a download navigated the page away";
}

TEST_F(Downloads, TwoDownloadsOfOneNameStartedTogetherBothLandBesideALinkOfThatName) {
    // Two answers named alike, each large enough that both are under way
    // at once; "report.txt" is taken by a link that points nowhere.
    const std::string first(64 * 1024, '1'), second(64 * 1024, '2');
    auto a = Route::download("/files/a/report", "report.txt", first);
    auto b = Route::download("/files/b/report", "report.txt", second);
    a.repeat = b.repeat = 16;
    service().set_route(a);
    service().set_route(b);
    std::filesystem::create_directories(home().downloads());
    const auto link = home().downloads() / "report.txt";
    std::filesystem::create_symlink(home().downloads() / "gone.txt", link);
    ASSERT_TRUE(open_service_root(service_page("Kestrova e2e downloads")));

    // One frame per download, so that neither navigation cancels the other.
    auto started = service().run_in_page(
        "for (const path of ['/files/a/report', '/files/b/report']) {"
        "  const frame = document.createElement('iframe'); frame.src = path; document.body.appendChild(frame); }");
    ASSERT_TRUE(started && (*started)["ok"] == true);
    ASSERT_TRUE(wait_until([&] { return file_manager().shown_items().size() >= 2; }, 30s))
        << "the file manager was not asked to show both downloads";

    const auto one = home().downloads() / "report (1).txt";
    const auto two = home().downloads() / "report (2).txt";
    EXPECT_EQ(downloaded_files(), (std::set<std::string>{"report.txt", "report (1).txt", "report (2).txt"}));
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was replaced";
    EXPECT_FALSE(std::filesystem::exists(home().downloads() / "gone.txt")) << "the link was followed";
    // Which download got which name depends on which answer came first.
    std::string whole_first, whole_second;
    for (int i = 0; i < 16; ++i) whole_first += first, whole_second += second;
    EXPECT_EQ((std::set<std::string>{read_file(one), read_file(two)}), (std::set<std::string>{whole_first, whole_second}));
    std::set<std::vector<std::string>> shown;
    for (const auto& item : file_manager().shown_items()) shown.insert(item.uris);
    EXPECT_EQ(shown, (std::set<std::vector<std::string>>{{file_uri(one)}, {file_uri(two)}}));
}

}  // namespace
}  // namespace e2e
