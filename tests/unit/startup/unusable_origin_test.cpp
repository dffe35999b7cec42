// A build whose service origin is unusable: the context's build stops, and
// the app ends with status 101 and one line on standard error naming what
// is wrong, before it touches the display. Compiled once per such build,
// with REFUSAL_REASON the words that line must hold.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "framework/base/tasks.hpp"
#include "lib/pages.hpp"
#include "lib/internal.hpp"

TEST(BuiltInContext, AnUnusableServiceOriginFailsTheBuild) {
    try {
        (void)kestrova::run_inner(kestrova::builtin_page_source());
        FAIL() << "the context was built";
    } catch (const framework::FatalError& e) {
        EXPECT_NE(std::string(e.what()).find(REFUSAL_REASON), std::string::npos) << e.what();
    }
}

TEST(Start, AnUnusableServiceOriginEndsTheAppWith101AndOneLine) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without a display, getting past the context would fail too, but
        // with a message about the display.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        kestrova::run();
        ::_exit(0);
    }
    ::close(err[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "stderr: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 101) << "stderr: " << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "stderr: " << text;
    EXPECT_TRUE(text.ends_with('\n')) << "stderr: " << text;
    EXPECT_NE(text.find("service origin"), std::string::npos) << "stderr: " << text;
    EXPECT_NE(text.find(REFUSAL_REASON), std::string::npos) << "stderr: " << text;
}
