// Page commands from the service's pages through the script bridge.
#include "fixture.hpp"

namespace e2e {
namespace {

class PageCommands : public ShellTest {};

TEST_F(PageCommands, AServicePageCannotCallMeetingToastAction) {
    ASSERT_TRUE(open_service_root(service_page("Kestrova e2e page commands")));
    ASSERT_EQ(service().events("load").at(0)["data"]["bridge"], "function")
        << "the page has no script bridge to call through";

    auto outcome = service().run_in_page(R"(
        return window.__KESTROVA_IPC__.invoke('meeting_toast_action', {action: 'record'})
            .then((value) => ({settled: 'resolved', value}), (error) => ({settled: 'rejected', error: String(error)}));
    )");
    ASSERT_TRUE(outcome && (*outcome)["ok"] == true) << (outcome ? outcome->dump() : "no answer");
    EXPECT_EQ((*outcome)["value"]["settled"], "rejected") << outcome->dump();
    EXPECT_EQ(display().find_windows(app().pid()).size(), 1u) << "a window besides the main window opened";
}

}  // namespace
}  // namespace e2e
