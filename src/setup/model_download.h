// Installing an offline tier: the tier's four model files streamed from the model hub into its models folder with
// progress in the status record, then the speech runtime made importable (see setup/speech_runtime.h).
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

inline constexpr const char* DOWNLOAD_FAILED_MESSAGE =
    "Failed to download model files. Please check internet connection.";

// Downloads whatever of the tier's files is missing. Fails with the first error.
runtime::Task<runtime::Status> download_model_files(std::string tier);

// Downloads the tier's missing files, then ensures the speech runtime. Fails with the first error.
runtime::Task<runtime::Status> run_download_pipeline_for_tier(std::string tier);

// Makes the speech library importable for the worker (see ensure_speech_runtime), on the blocking pool. Fails with
// a message for the user.
runtime::Task<runtime::Status> ensure_python_dependencies();

// The status error of a failed download: the generic network message, or what failed on this machine's disk.
std::string user_message_for_download_failure(const runtime::Error& error);

// The installation task started by start_background_download_for_tier: runs the pipeline, records its outcome
// (never "Ready" unless the speech library imports), preloads the worker on success, and clears the downloading flag
// however it ends.
runtime::Task<void> run_background_install(std::string tier);

}  // namespace tarnwick::setup
