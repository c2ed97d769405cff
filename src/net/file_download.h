// A streamed download into one file: the body of a 2xx response goes chunk by chunk to disk (never whole into
// memory), hashed with SHA-256 on the way when asked, and the byte count is reported after each chunk. The file is
// created (or truncated) with the first chunk, or once an empty 2xx body has ended, and is closed before the result
// comes back. Nothing is deleted here: after a failure whatever arrived stays on disk for the caller to keep or
// remove. A failure comes back as the step that failed and its cause, so each caller words its own message.
//
// Threads: the progress callback runs on a blocking-pool thread. download_to_file is a coroutine for the core-engine
// runtime; aborting the awaiting task ends the transfer within about a second, and a chunk already on its way still
// completes, so the progress callback must own what it touches. download_to_file_blocking runs on the calling thread
// (for code already on the blocking pool).
//
// Usage:
//   auto got = co_await net::download_to_file(client, net::Request::get(url),
//       {.file = folder / "model.bin.tmp",
//        .on_progress = [](std::uint64_t received, std::optional<std::uint64_t> total) { ... }});
//   if (!got) switch (got.error().step) { case net::DownloadStep::write_file: ... got.error().os_error ... }
//   got->bytes;   // what the file holds
//   got->sha256;  // lower-case hex, when FileDownload::sha256 was set
#pragma once

#include "net/http_client.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::net {

// Bytes written to the file so far, and the total the server declared (if it did).
using ProgressFn = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

struct FileDownload {
    std::filesystem::path file{};
    bool sha256 = false;     // hash the body as it is written
    ProgressFn on_progress{};  // optional; called after each chunk reached the file
};

struct DownloadedFile {
    std::uint64_t bytes = 0;
    std::string sha256{};  // lower-case hex of the whole body; empty unless asked for
};

enum class DownloadStep {
    create_file,   // the file could not be created (os_error)
    hash_setup,    // the SHA-256 digest could not be started
    write_file,    // writing a chunk or closing the file failed (os_error)
    request,       // no response: could not connect, time-out before the headers... (error)
    http_status,   // the final response was not a 2xx (status)
    body,          // the status and headers arrived but the body broke off (error)
};

struct DownloadFailure {
    DownloadStep step = DownloadStep::request;
    int os_error = 0;      // create_file, write_file: the errno
    runtime::Error error{};  // request, body: the client's error
    long status = 0;       // http_status
};

using DownloadResult = std::expected<DownloadedFile, DownloadFailure>;

// Local failures (the file, the digest) win over what the transfer reports, since they are why it stopped.
runtime::Task<DownloadResult> download_to_file(std::shared_ptr<const HttpClient> client, Request request,
                                               FileDownload target);
DownloadResult download_to_file_blocking(const HttpClient& client, const Request& request, FileDownload target);

}  // namespace tarnwick::net
