// Runs the end-to-end tests in mount and network namespaces of their own, so
// that the hosts file and the CA bundle the tests put in place never reach
// the machine, and the test service's 127.0.0.1:443 is this process's alone.
#include <gtest/gtest.h>

#include "process.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        e2e::enter_private_namespaces();
        e2e::become_child_subreaper();
    }
    return RUN_ALL_TESTS();
}
