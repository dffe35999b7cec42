// Downloads from the service's pages: a finished one is shown in the file
// manager, a failed one is not.
#include "fixture.hpp"

namespace e2e {
namespace {

class Downloads : public ShellTest {};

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

}  // namespace
}  // namespace e2e
