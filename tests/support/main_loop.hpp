// Running the GLib main loop of the calling thread from a test until what
// the test waits for has happened.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

// Runs the default main context until `done` holds or `limit` has passed,
// and answers whether it held. `done` is asked again after every event the
// loop dispatches, and at least every few milliseconds while the loop is
// idle, so that what another thread makes true is seen too.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs the default main context for `time`, for anything already under way
// (a late call, a navigation) to show.
void pump_for(std::chrono::milliseconds time);

}  // namespace testing_support
