// The tests' main. After every test the framework's threads are told to stop
// and given a bounded time to end, so that no thread of ours is still inside
// a library when the next test starts or the process exits. A thread that
// does not end fails the run, which then ends without running exit handlers.
#include <gtest/gtest.h>

#include <cstdio>

#include "framework/base/tasks.hpp"

namespace {

constexpr auto stop_limit = std::chrono::seconds(30);

class ThreadsEndWithTheirTest : public testing::EmptyTestEventListener {
public:
    bool left_running = false;

private:
    void OnTestEnd(const testing::TestInfo& test) override {
        if (framework::stop_threads(stop_limit)) return;
        left_running = true;
        std::string names;
        for (const auto& name : framework::running_thread_names()) names += " " + name;
        std::fprintf(stderr, "%s.%s left threads running that did not stop when asked:%s\n", test.test_suite_name(),
                     test.name(), names.c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    auto* threads = new ThreadsEndWithTheirTest;
    testing::UnitTest::GetInstance()->listeners().Append(threads);
    int status = RUN_ALL_TESTS();
    if (threads->left_running) framework::end_process(1);
    return status;
}
