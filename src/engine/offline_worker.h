// The persistent speech worker: its record, the process-wide slot that holds at most one of them, the JSON-lines
// requests and the reading of replies, the worker's environment, reply time bounds and private temporary clip files.
// The slot's lock is taken only on blocking-pool threads and held for a whole request.
#pragma once

#include "process/launch.h"
#include "process/piped_child.h"
#include "runtime/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::engine {

struct PersistentWorker {
    std::string tier;  // the tier it was started for, compared byte for byte
    process::PipedChild process;
};

// At most one worker per process; `mutex` serialises every exchange with it.
struct WorkerSlot {
    std::mutex mutex;
    std::optional<PersistentWorker> worker;
};
WorkerSlot& worker_slot();

// ---- requests (compact JSON, ascending keys, no line feed) ----
std::string load_model_request(const std::string& tier);
// `vocabulary` goes in as a list of strings (left out when empty).
std::string transcribe_request(const std::string& wav_path, const std::string& prompt, const std::string& tier,
                               const std::string& language, const std::vector<std::string>& vocabulary = {});
std::string preview_request(const std::string& wav_path, const std::string& tier);

// ---- replies ----
struct WorkerText {
    std::string text;
    std::uint64_t latency_ms = 0;
};
struct WorkerFailure {
    std::string error;
};
// nullopt when the exchange is broken: a blank line, not JSON, or neither status "ok" nor a string error.
std::optional<std::variant<WorkerText, WorkerFailure>> parse_transcribe_reply(std::string_view line);
// The preview text of a status "ok" reply with a string preview, else nullopt.
std::optional<std::string> parse_preview_reply(std::string_view line);

// ---- environment ----
// The variables set on top of the inherited environment for a worker of `tier`.
process::EnvOverrides worker_environment(const std::string& tier, bool persistent);

// ---- time bounds ----
// A stalled worker must not stall dictation: replies are bounded, and an overdue worker is killed.
struct WorkerTimeouts {
    std::chrono::milliseconds startup{120'000};        // handshake and model-load reply, each
    std::chrono::milliseconds transcription{120'000};  // plus the clip's own length
    std::chrono::milliseconds preview{10'000};
};
WorkerTimeouts worker_timeouts();
// Tests shorten the bounds; callable from the test's main thread while no request runs.
void set_worker_timeouts(WorkerTimeouts timeouts);
// The length of the PCM data of a 16 kHz mono 16-bit WAV image (its size beyond the 44-byte header).
std::chrono::milliseconds clip_duration(std::size_t wav_bytes);

// ---- temporary clip files ----
// "<prefix><ms since 1970>.wav" in the system's temporary folder.
std::filesystem::path temp_clip_path(std::string_view prefix);
// Creates `path` anew (never an existing file, never through a symlink), private to the user, and writes `bytes`.
runtime::Status write_private_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace tarnwick::engine
