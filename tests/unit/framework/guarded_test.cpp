// A guarded value marks itself poisoned when a holder of its lock leaves by
// an exception, and only then.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/base/guarded.hpp"

namespace {

// Poisoning persists: both later locks see it, and the value keeps the change made before the
// throw.
TEST(Guarded, AHolderThatThrowsPoisonsEveryLaterLock) {
    framework::Guarded<std::vector<int>> value;
    {
        auto guard = value.lock();
        EXPECT_FALSE(guard.poisoned());
        guard->push_back(1);
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_THROW(
        {
            auto guard = value.lock();
            guard->push_back(2);
            throw std::runtime_error("half-way");
        },
        std::runtime_error);
    EXPECT_TRUE(value.is_poisoned());
    for (int i = 0; i < 2; ++i) {
        auto guard = value.lock();
        EXPECT_TRUE(guard.poisoned());
        EXPECT_EQ(*guard, (std::vector<int>{1, 2}));  // the half-made change is still visible
    }
}

// The destructor locks while another exception unwinds, yet its own guard ends normally. Poisoning
// must therefore depend on how the guard's holder leaves, not on whether any exception is in
// flight.
TEST(Guarded, ALockTakenWhileAnExceptionIsInFlightPoisonsOnlyIfItFails) {
    framework::Guarded<int> value(0);
    try {
        struct Cleanup {
            framework::Guarded<int>& value;
            ~Cleanup() { *value.lock() += 1; }  // runs during unwinding, leaves normally
        } cleanup{value};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_EQ(*value.lock(), 1);
}

// The moved-from guard must neither release the lock nor poison. Only the guard holding the lock
// when the throw unwinds it marks the value.
TEST(Guarded, AMovedGuardKeepsTheLockAndPoisonsOnce) {
    framework::Guarded<std::string> value("a");
    EXPECT_THROW(
        {
            auto first = value.lock();
            auto second = std::move(first);
            *second += "b";
            throw std::runtime_error("after the move");
        },
        std::runtime_error);
    auto guard = value.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, "ab");
}

TEST(Guarded, LocksFromManyThreadsAreExclusive) {
    framework::Guarded<long> counter(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) *counter.lock() += 1;
        });
    for (auto& t : threads) t.join();
    // Four threads times 10000 increments give 40000 only if no two locks overlap.
    EXPECT_EQ(*counter.lock(), 40000);
    EXPECT_FALSE(counter.is_poisoned());
}

}  // namespace
