// Logging facade: records carry a level, a target and a text. No sink is
// installed by the program, so records are dropped unless a test installs one.
#pragma once

#include <functional>
#include <string_view>

namespace framework::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

using Sink = std::function<void(Level, std::string_view target, std::string_view text)>;

// Installs a sink (or removes it with an empty function) and sets the
// maximum level that records must not exceed to reach it.
void set_sink(Sink sink, Level max_level = Level::trace);

// The current maximum level: off while no sink is installed.
Level max_level();

bool enabled(Level level);

void write(Level level, std::string_view target, std::string_view text);

inline void warn(std::string_view target, std::string_view text) { write(Level::warn, target, text); }

}  // namespace framework::log
