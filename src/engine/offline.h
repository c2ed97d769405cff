// The offline engine: clips are transcribed by a local Python worker process running the speech library, normally
// one long-lived worker answering JSON lines, with a one-shot run of the same script as the fallback.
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

struct OfflineEngine {
    // Transcribes a WAV image (16 kHz mono 16-bit) with the tier's model and the configured language.
    static runtime::Task<runtime::Result<Transcript>> process_audio_offline(std::vector<std::uint8_t> audio,
                                                                            std::string system_prompt,
                                                                            std::string model, std::string language);
    // A quick partial transcript for the live preview; nullopt on any failure.
    static runtime::Task<std::optional<std::string>> quick_preview_offline(std::vector<std::uint8_t> audio);
    // Starts loading the tier's model in the background and returns at once; the outcome is not reported.
    static void preload_model(std::string tier);
    // Path of a working Python interpreter, or nullopt.
    static std::optional<std::string> resolve_system_python();
};

}  // namespace tarnwick::engine
