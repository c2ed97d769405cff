// Installing an offline tier: the tier's four model files streamed from the model hub into its models folder with
// progress in the status record, then the speech library checked (and installed with pip) in the interpreter found.
// The coroutines run on the core-engine runtime; transfers, file writes and child processes run on the blocking pool.
#pragma once

#include "runtime/error.h"
#include "runtime/runtime.h"

#include <chrono>
#include <string>

namespace tarnwick::setup {

// TARNWICK_MODEL_HUB_URL when set (no trailing slash), else the public hub.
std::string model_hub_base_url();

// The whole-request bound of one file transfer, body included (600 s). Tests shorten it.
std::chrono::milliseconds download_request_timeout();
void set_download_request_timeout(std::chrono::milliseconds timeout);

// Downloads whatever of the tier's files is missing, then ensures the speech library. Fails with the first error.
runtime::Task<runtime::Status> run_download_pipeline_for_tier(std::string tier);

// Probes the interpreter for the speech library and runs pip when the import fails. Never fails.
runtime::Task<void> ensure_python_dependencies();

// The installation task started by start_background_download_for_tier: runs the pipeline, records its outcome,
// preloads the worker on success, and clears the downloading flag however it ends.
runtime::Task<void> run_background_install(std::string tier);

}  // namespace tarnwick::setup
