// Downloading a release's update file (the platform's disk image or package) into the updates folder: streamed
// to disk, hashed (SHA-256) as it arrives, compared with the manifest's checksum, every step reported through the
// shared UpdateStatus. start_download runs on the core-engine runtime; the transfer itself waits on the blocking pool.
#pragma once

#include "runtime/error.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::updater {

// Resets the status to "downloading" for `version` and starts the download task detached. Refuses (state "error",
// the same message returned) a version that could not safely name a file and an empty checksum, before any request.
runtime::Status start_download(const runtime::Executor& executor, const std::string& url, const std::string& sha256,
                               const std::string& version);
runtime::Task<runtime::Status> start_download(std::string url, std::string sha256, std::string version);

// The checksum as compared: surrounding white space removed, lower case.
std::string normalize_checksum(std::string_view sha256);

// Download progress in percent as the status shows it: single precision, at most 99.9 until verification, 0 when
// the total is unknown.
float download_progress(std::uint64_t received, std::uint64_t total);

}  // namespace tarnwick::updater
