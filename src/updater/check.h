// The update check: fetch the manifest from the update server and compare its version with the running one.
// Runs as a task on the core-engine runtime; the transfer itself waits on the blocking pool. Touches no shared state.
#pragma once

#include "runtime/error.h"
#include "runtime/runtime.h"
#include "updater/manifest.h"

namespace tarnwick::updater {

// Fails with the client's message, "Update server returned HTTP status: 503 Service Unavailable" or the manifest
// parser's message. Nothing is cached.
runtime::Task<runtime::Result<CheckUpdateResponse>> check_for_updates();

}  // namespace tarnwick::updater
