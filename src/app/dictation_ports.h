// What the dictation controller needs from the rest of the system, as small interfaces: the microphone, the
// transcription pipeline, the live preview, the paste and the HUD panel. The core engine wires the real parts in;
// tests wire fakes.
#pragma once

#include "config/app_config.h"
#include "engine/request_failure.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::app {

using WavImage = std::vector<std::uint8_t>;
// A finished clip as the cloud engines may send it: the WAV image, and the Ogg Opus stream encoded while recording
// when the recorder made one.
struct RecordedClip {
    WavImage wav;
    std::optional<std::vector<std::uint8_t>> ogg_opus;
};
// (text, latency in whole milliseconds)
using DispatchResult = runtime::Result<std::pair<std::string, std::uint64_t>>;
// One attempt at a clip: the result, and on failure what is known of why (whether sending again may help).
struct DispatchAttempt {
    DispatchResult result;
    engine::RequestFailure failure;
};

// The microphone and the active-stream slot. Core-engine thread, except is_recording/level (any thread).
class RecorderPort {
public:
    virtual ~RecorderPort() = default;
    // Opens the device and keeps the live stream in the active-stream slot (a stream already there is dropped).
    virtual runtime::Status start(const std::string& audio_device) = 0;
    // Empties the active-stream slot; dropping the stream stops the microphone.
    virtual void drop_stream() = 0;
    virtual runtime::Result<WavImage> stop() = 0;
    // As stop(), with the compressed copy when the recorder makes one.
    virtual runtime::Result<RecordedClip> stop_clip() {
        auto wav = stop();
        if (!wav) return std::unexpected(wav.error());
        return RecordedClip{std::move(*wav), std::nullopt};
    }
    // Ends a recording whose samples nobody wants (a tap shorter than the hold threshold): lowers is_recording and
    // throws the samples away, without encoding them or logging. Call after drop_stream().
    virtual void discard() { (void)stop(); }
    virtual std::optional<WavImage> snapshot() = 0;
    virtual bool is_recording() const = 0;
    virtual std::uint32_t level() const = 0;
};

// The transcription pipeline chosen by the configuration's mode, and the offline live preview.
class TranscriberPort {
public:
    virtual ~TranscriberPort() = default;
    virtual runtime::Task<DispatchResult> process(const config::AppConfig& config, WavImage wav) = 0;
    // As process(), offering the engine the clip's compressed copy as well.
    virtual runtime::Task<DispatchResult> process_clip(const config::AppConfig& config, RecordedClip clip) {
        co_return co_await process(config, std::move(clip.wav));
    }
    // As process_clip(), telling why a failed attempt failed. The clip is borrowed: a retry sends it again.
    virtual runtime::Task<DispatchAttempt> attempt_clip(const config::AppConfig& config, const RecordedClip& clip) {
        DispatchAttempt attempt;
        attempt.result = co_await process_clip(config, clip);
        co_return attempt;
    }
    // A recording for `config` has begun: the pipeline may get ready for the clip (open its connection) as long as
    // it sends nothing. Must not block.
    virtual void prepare(const config::AppConfig& config) { (void)config; }
    virtual runtime::Task<std::optional<std::string>> preview(WavImage wav) = 0;
};

// Why a paste did not deliver the text, and what the user can do about it.
struct PasteFailure {
    runtime::Error error;
    // The HUD's hint: how to paste by hand when the text is on the clipboard, or where else to find it.
    std::string hint;
    // Only the paste keys failed: the text waits on the clipboard.
    bool text_on_clipboard = false;
};
using PasteStatus = std::expected<void, PasteFailure>;

// Puts the text into the focused application. Blocking; runs on the blocking pool.
class PasterPort {
public:
    virtual ~PasterPort() = default;
    virtual PasteStatus paste(const std::string& text) = 0;
};

// The dictation's moments a cue can be played for.
enum class DictationCue { Start, Stop, Failure };

// Plays a short sound for a moment of the dictation. Must return at once: the sound is played elsewhere, and a
// failure to play it is the player's to report, never the dictation's.
class CuePort {
public:
    virtual ~CuePort() = default;
    virtual void play(DictationCue cue) = 0;
};

// The native HUD panel. Any thread.
class HudPort {
public:
    virtual ~HudPort() = default;
    virtual void set_state(const std::string& state, const std::string& label, const std::string& hint) = 0;
    virtual void hide() = 0;
};

}  // namespace tarnwick::app
