// The core engine: start-up of the engine's pieces in order, then the dictation loop.
#pragma once

#include "runtime/error.h"
#include "runtime/runtime.h"

namespace tarnwick::app {

// Runs on the core-engine runtime. Returns success when the local server cannot bind its port (another instance
// serves the page) or when the hotkey channel closes; an error when a start-up step fails.
runtime::Task<runtime::Status> run_core_engine();

}  // namespace tarnwick::app
