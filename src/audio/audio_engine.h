// The recording engine: captures the microphone while a live stream handle exists, keeps the recording as mono
// floats at the device's rate, publishes a loudness level and turns the recording into the 16 kHz WAV image.
// The handle is cheap to copy; every copy shares the same state. start/stop/snapshot run on the core-engine thread,
// the capture callback on the audio layer's thread.
#pragma once

#include "audio/capture_host.h"
#include "audio/live_encoder.h"
#include "audio/sound_output.h"
#include "audio/wav.h"
#include "runtime/error.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::audio {

// The live stream handle: capture runs while it exists; dropping (or reset()) stops and closes the device.
class AudioStream {
public:
    AudioStream() = default;
    explicit AudioStream(std::unique_ptr<CaptureStream> stream) : stream_(std::move(stream)) {}
    void reset() { stream_.reset(); }

private:
    std::unique_ptr<CaptureStream> stream_;
};

// A finished recording: the WAV image, and the Ogg Opus stream encoded alongside when encoding was started.
struct RecordedClip {
    WavImage wav;
    std::optional<EncodedClip> ogg_opus;
};

class AudioEngine {
public:
    // An engine over the process-wide PortAudio layer. While `guard` says a cue may be heard, what the microphone
    // captures is recorded as silence, so that the cue never reaches the clip.
    static AudioEngine create(std::shared_ptr<const PlaybackGuard> guard = nullptr);
    // An engine over another capture layer (tests).
    static AudioEngine with_host(std::shared_ptr<CaptureHost> host,
                                 std::shared_ptr<const PlaybackGuard> guard = nullptr);

    // Empties the recording, raises is_recording and opens the chosen device (see choose_input_device); an absent
    // name is "default". Errors: "No audio input device found", "Failed to get default input config",
    // "Unsupported audio sample format: {format}", the layer's build error, "Failed to start audio stream".
    // is_recording stays raised after a failed start, until the next stop. A start that fails reads the capture
    // layer's devices anew (a microphone unplugged and plugged back, a new default) and tries once more.
    runtime::Result<AudioStream> start_recording(const std::optional<std::string>& device_name);
    // Lowers is_recording, takes the recording out and returns it as a WAV image; "No audio samples recorded" when
    // nothing was captured.
    runtime::Result<WavImage> stop_recording();
    // Begins an Ogg Opus copy of the recording now running, encoded while it is captured (live_encoder.h); call
    // after a successful start_recording. A copy still running from an earlier recording is dropped.
    void start_encoding();
    // As stop_recording, with the Opus copy when start_encoding ran (nothing if its encoding failed: logged).
    runtime::Result<RecordedClip> stop_recording_clip();
    // Lowers is_recording and throws the recording (and its Opus copy) away: no WAV image, no log line (a recording
    // started early for a key press that did not become a dictation).
    void discard_recording();
    // The recording so far as a WAV image, leaving it in place; nothing when not recording or below 0.8 s.
    std::optional<WavImage> get_current_wav_snapshot();

    bool is_recording() const { return is_recording_->load(); }
    // RMS of the latest capture buffer times 1000 (0 silence .. 1000 full scale); a display value.
    std::uint32_t level() const { return level_->load(std::memory_order_relaxed); }

    // The capture callback and the error callback (audio layer's thread). Public so that a capture layer - or a
    // test standing in for one - can feed the engine.
    void on_capture(std::span<const float> interleaved, unsigned channels);
    void on_capture(std::span<const std::int16_t> interleaved, unsigned channels);
    static void on_stream_error(const runtime::Error& error);

    // Set by start_recording from the device configuration (tests set it directly).
    void set_sample_rate(std::uint32_t sample_rate_hz);

private:
    struct Samples {
        std::mutex mutex;
        std::vector<float> values;
    };
    // The Opus copy of the current recording, if one is being made.
    struct Encoding {
        std::mutex mutex;
        std::unique_ptr<LiveOpusEncoder> live;
    };
    struct Rate {
        std::mutex mutex;
        std::uint32_t hz = 48000;
    };

    AudioEngine(std::shared_ptr<CaptureHost> host, std::shared_ptr<const PlaybackGuard> guard);
    // One attempt to open and start the chosen device.
    runtime::Result<AudioStream> open_stream(const std::optional<std::string>& device_name);
    std::uint32_t sample_rate() const;
    std::unique_ptr<LiveOpusEncoder> take_encoder();
    // Lowers is_recording and takes the recording out; empty when nothing was captured.
    std::vector<float> take_samples();
    template <typename T>
    void capture(std::span<const T> interleaved, unsigned channels);

    // The shared parts.
    std::shared_ptr<std::atomic<bool>> is_recording_;
    std::shared_ptr<Samples> samples_;
    std::shared_ptr<Encoding> encoding_;
    std::shared_ptr<Rate> rate_;
    std::shared_ptr<std::atomic<std::uint32_t>> level_;
    std::shared_ptr<CaptureHost> host_;
    std::shared_ptr<const PlaybackGuard> guard_;
};

// The process-wide PortAudio layer's input device names (each once, in the host's order), read anew when no recording
// stream is open so that a microphone plugged in since shows; empty without a sound system.
std::vector<std::string> list_input_devices();

}  // namespace tarnwick::audio
