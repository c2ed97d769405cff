// The offline engine: clips are transcribed by a local Python worker process running the speech library, normally
// one long-lived worker answering JSON lines, with a one-shot run of the same script as the fallback. The
// asynchronous entry points run on the core-engine thread and move every pipe and process wait to the blocking pool;
// the other operations block and belong on blocking-pool threads (or any thread that may wait).
#pragma once

#include "runtime/error.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::engine {

// (text, latency in whole milliseconds)
using Transcript = std::pair<std::string, std::uint64_t>;

struct PersistentWorker;

inline constexpr const char* NO_PYTHON_RUNTIME_MESSAGE =
    "No functional Python speech runtime found. Please open Tarnwick Settings to complete setup.";
inline constexpr const char* OFFLINE_NOT_INITIALIZED_MESSAGE =
    "Required offline files are not yet initialized. Please open Tarnwick Settings to complete setup.";
inline constexpr const char* NO_SPEECH_MESSAGE = "No speech detected in audio";

struct OfflineEngine {
    // Transcribes a WAV image (16 kHz mono 16-bit) with the tier's model and the configured language; the worker
    // steers the speech library towards the vocabulary's spellings.
    static runtime::Task<runtime::Result<Transcript>> process_audio_offline(std::vector<std::uint8_t> audio,
                                                                            std::string system_prompt,
                                                                            std::string model, std::string language,
                                                                            std::vector<std::string> vocabulary = {});
    // A quick partial transcript for the live preview; nullopt on any failure.
    static runtime::Task<std::optional<std::string>> quick_preview_offline(std::vector<std::uint8_t> audio);
    // Starts loading the tier's model in the background and returns at once; the outcome is not reported.
    static void preload_model(std::string tier);
    // Ends the running worker, if any (waiting for a request in progress), so the next request starts one with the
    // interpreter found then: after the speech runtime was installed or replaced. Blocks.
    static void stop_worker();
    // Path of a working Python interpreter (the private speech runtime's when it works), or nullopt.
    static std::optional<std::string> resolve_system_python();

    // True when the interpreter at `path` starts and exits with status 0.
    static bool is_valid_python(const std::string& path);
    // Where to run the script `name` from: beside the executable, its scripts/ or ../Resources/ folder, then the
    // current folder; `name` unchanged when none exists.
    static std::string resolve_script_path(const std::string& name);
    // Starts a worker for `tier` and completes the handshake and the model load.
    static runtime::Result<PersistentWorker> spawn_worker_internal(const std::string& tier);
};

// The interpreter candidates in search order for a given HOME (nullptr when unset): the private speech runtime's
// interpreter, then the machine's usual places, then "python3" through PATH.
std::vector<std::string> python_candidates(const char* home);
// The first usable candidate: a path with a slash must exist and run; a bare name must run.
std::optional<std::string> resolve_python_among(const std::vector<std::string>& candidates);

}  // namespace tarnwick::engine
