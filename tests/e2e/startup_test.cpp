// Start-up with a service origin that does not parse.
#include "fixture.hpp"

namespace e2e {
namespace {

class Startup : public ShellTest {};

TEST_F(Startup, AnOriginThatDoesNotParseEndsTheAppWith101AndOneLineBeforeAnyWindow) {
    auto& run = launch(BuildPaths::app_bad_origin());
    bool window_seen = false;
    // The wait's result is ignored: polling every 100 ms also records whether any window showed,
    // and a run still going after 30 s fails the zero-wait status check below.
    wait_until([&] {
        if (!display().all_visible_windows().empty()) window_seen = true;
        return !run.process.running();
    }, 30s, 100ms);
    auto status = run.process.wait(0ms);
    ASSERT_TRUE(status) << "the app is still running";
    EXPECT_EQ(*status, 101);
    EXPECT_FALSE(window_seen) << "a window opened";
    const std::string err = run.stderr_text();
    EXPECT_FALSE(err.empty());
    // One newline, which the next check requires to be the last character, means stderr holds
    // exactly one complete line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "stderr: " << err;
    EXPECT_EQ(err.back(), '\n') << "stderr: " << err;
}

}  // namespace
}  // namespace e2e
