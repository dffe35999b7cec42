/*
 * Before initialisation, detection reads as on, and set_enabled returns true but changes nothing
 * and stores no state.
 */
#include <gtest/gtest.h>

#include "meeting_detect/meeting_detect.hpp"
#include "meeting_detect/state.hpp"

namespace {

TEST(BeforeInit, DetectionReadsAsOnAndSwitchingItChangesNothing) {
    ASSERT_FALSE(meeting_detect::STATE.lock()->has_value());
    EXPECT_TRUE(meeting_detect::is_enabled());
    EXPECT_TRUE(meeting_detect::set_enabled(false));
    EXPECT_TRUE(meeting_detect::is_enabled());
    EXPECT_FALSE(meeting_detect::STATE.lock()->has_value());
}

}  // namespace
