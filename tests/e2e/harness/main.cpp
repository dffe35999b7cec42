// Runs the end-to-end tests in mount and network namespaces of their own, so
// that the hosts file and the CA bundle the tests put in place never reach
// the machine, and the test service's 127.0.0.1:443 is this process's alone.
// An ordinary account gets them through a user namespace, which the kernel
// makes only for a process with a single thread: they are entered here,
// before anything can start a thread.
#include <gtest/gtest.h>

#include "namespaces.hpp"
#include "process.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        // How it went is for each test's SetUp to report, as a skip or a
        // failure of that test.
        e2e::enter_private_namespaces();
        e2e::become_child_subreaper();
    }
    return RUN_ALL_TESTS();
}
