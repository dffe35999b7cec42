// The process-wide handle of the one MonitorState, and init with its
// dependencies passed in.
#pragma once

#include <optional>

#include "framework/base/guarded.hpp"
#include "meeting_detect/meeting_detect.hpp"
#include "meeting_detect/monitor.hpp"

namespace meeting_detect {

// Filled once by init; taken before the MonitorState lock when both are held.
extern framework::Guarded<std::optional<SharedState>> STATE;

framework::Result<void> init(const framework::AppHandle& app, MonitorDependencies deps);

}  // namespace meeting_detect
