// The harness takes its child processes, files, waiting and X server from
// the shared test support, under its own namespace.
#pragma once

#include "processes.hpp"

namespace e2e {

using namespace std::chrono_literals;
using testing_support::become_child_subreaper;
using testing_support::Clock;
using testing_support::CommandResult;
using testing_support::Environment;
using testing_support::Process;
using testing_support::ProcessOptions;
using testing_support::read_file;
using testing_support::replace_file;
using testing_support::run_command;
using testing_support::stop_stray_children;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::wall_seconds;
using testing_support::write_file;
using testing_support::Xvfb;

}  // namespace e2e
