// Recording engine: start/stop/snapshot over a capture layer, the capture callback and the WAV producers.
#include "audio/audio_engine.h"

#include <utility>

#include "audio/capture_buffer.h"
#include "audio/portaudio_host.h"
#include "audio/resample.h"
#include "runtime/logging.h"

namespace tarnwick::audio {
namespace {

std::shared_ptr<spdlog::logger> audio_log() { return runtime::logger("tarnwick_engine::audio"); }

// Bridges a live stream to the engine: the stream keeps this alive, and with it a copy of the engine's handle.
class EngineSink final : public CaptureSink {
public:
    EngineSink(AudioEngine engine, unsigned channels) : engine_(std::move(engine)), channels_(channels) {}
    void on_buffer(std::span<const float> interleaved) override { engine_.on_capture(interleaved, channels_); }
    void on_buffer(std::span<const std::int16_t> interleaved) override { engine_.on_capture(interleaved, channels_); }
    void on_error(const runtime::Error& error) override { AudioEngine::on_stream_error(error); }

private:
    AudioEngine engine_;
    unsigned channels_;
};

runtime::Result<WavImage> to_wav(std::vector<float> samples, std::uint32_t rate_hz) {
    if (rate_hz != WAV_SAMPLE_RATE_HZ && rate_hz != 0) samples = resample_linear(samples, rate_hz);
    return encode_wav(samples);
}

}  // namespace

AudioEngine::AudioEngine(std::shared_ptr<CaptureHost> host, std::shared_ptr<const PlaybackGuard> guard)
    : is_recording_(std::make_shared<std::atomic<bool>>(false)),
      samples_(std::make_shared<Samples>()),
      encoding_(std::make_shared<Encoding>()),
      rate_(std::make_shared<Rate>()),
      level_(std::make_shared<std::atomic<std::uint32_t>>(0)),
      host_(std::move(host)),
      guard_(std::move(guard)) {}

AudioEngine AudioEngine::create(std::shared_ptr<const PlaybackGuard> guard) {
    return AudioEngine(portaudio_host(), std::move(guard));
}

AudioEngine AudioEngine::with_host(std::shared_ptr<CaptureHost> host, std::shared_ptr<const PlaybackGuard> guard) {
    return AudioEngine(std::move(host), std::move(guard));
}

runtime::Result<AudioStream> AudioEngine::start_recording(const std::optional<std::string>& device_name) {
    {
        std::lock_guard lock(samples_->mutex);
        // Swap rather than clear: a long earlier recording must not keep its memory.
        std::vector<float>().swap(samples_->values);
    }
    level_->store(0, std::memory_order_relaxed);
    is_recording_->store(true);

    auto stream = open_stream(device_name);
    if (stream || !host_->refresh_devices()) return stream;
    audio_log()->warn("Opening the microphone failed ({}): read the audio devices again, trying once more",
                      stream.error().debug());
    return open_stream(device_name);
}

runtime::Result<AudioStream> AudioEngine::open_stream(const std::optional<std::string>& device_name) {
    const std::optional<InputDevice> device = choose_input_device(*host_, device_name);
    if (!device) return runtime::fail("No audio input device found");
    const std::string name = device->name.value_or("Unknown");

    auto config = host_->default_input_config(*device);
    if (!config) return runtime::fail(config.error().context("Failed to get default input config"));
    set_sample_rate(config->sample_rate_hz);

    if (config->format != SampleFormat::F32 && config->format != SampleFormat::I16) {
        return runtime::fail("Unsupported audio sample format: " + std::string(sample_format_name(config->format)));
    }
    // The stream keeps the sink alive, so the sink's copy must not hold the capture layer (a layer that keeps its
    // streams would otherwise keep itself alive).
    AudioEngine capture_side = *this;
    capture_side.host_.reset();
    auto sink = std::make_shared<EngineSink>(std::move(capture_side), config->channels);
    auto stream = host_->build_input_stream(*device, *config, std::move(sink));
    if (!stream) return runtime::fail(stream.error());
    if (auto started = (*stream)->start(); !started) {
        return runtime::fail(started.error().context("Failed to start audio stream"));
    }
    audio_log()->info("Audio stream started on device '{}' (Sample rate: {} Hz, Channels: {})", name,
                      config->sample_rate_hz, config->channels);
    return AudioStream(std::move(*stream));
}

runtime::Result<WavImage> AudioEngine::stop_recording() {
    take_encoder();  // nobody wants the Opus copy: its worker stops here
    std::vector<float> samples = take_samples();
    if (samples.empty()) return runtime::fail("No audio samples recorded");
    auto image = to_wav(std::move(samples), sample_rate());
    if (!image) return image;
    audio_log()->info("Audio recorded: {} samples ({} WAV bytes)", (image->size() - WAV_HEADER_BYTES) / 2,
                      image->size());
    return image;
}

runtime::Result<RecordedClip> AudioEngine::stop_recording_clip() {
    std::unique_ptr<LiveOpusEncoder> encoder = take_encoder();
    std::vector<float> samples = take_samples();
    if (samples.empty()) return runtime::fail("No audio samples recorded");
    RecordedClip clip;
    if (encoder) {
        // Only the samples captured since the worker's last turn are encoded here.
        auto opus = encoder->finish(samples);
        encoder.reset();
        if (opus) {
            audio_log()->info("Audio encoded: {} Ogg Opus bytes", opus->size());
            clip.ogg_opus = std::move(*opus);
        } else {
            audio_log()->warn("Opus encoding failed ({}): the clip goes out uncompressed", opus.error().debug());
        }
    }
    auto image = to_wav(std::move(samples), sample_rate());
    if (!image) return runtime::fail(image.error());
    audio_log()->info("Audio recorded: {} samples ({} WAV bytes)", (image->size() - WAV_HEADER_BYTES) / 2,
                      image->size());
    clip.wav = std::move(*image);
    return clip;
}

void AudioEngine::start_encoding() {
    // The worker reads the recording under its lock, briefly, while the capture callback goes on appending.
    auto read_since = [samples = samples_](std::size_t from) {
        std::lock_guard lock(samples->mutex);
        if (from >= samples->values.size()) return std::vector<float>();
        return std::vector<float>(samples->values.begin() + static_cast<std::ptrdiff_t>(from), samples->values.end());
    };
    auto encoder = std::make_unique<LiveOpusEncoder>(sample_rate(), std::move(read_since));
    std::unique_ptr<LiveOpusEncoder> replaced;
    {
        std::lock_guard lock(encoding_->mutex);
        replaced = std::exchange(encoding_->live, std::move(encoder));
    }
}

std::unique_ptr<LiveOpusEncoder> AudioEngine::take_encoder() {
    std::lock_guard lock(encoding_->mutex);
    return std::exchange(encoding_->live, nullptr);
}

std::vector<float> AudioEngine::take_samples() {
    is_recording_->store(false);
    std::vector<float> samples;
    std::lock_guard lock(samples_->mutex);
    samples.swap(samples_->values);
    return samples;
}

void AudioEngine::discard_recording() {
    take_encoder();
    take_samples();
    level_->store(0, std::memory_order_relaxed);
}

std::optional<WavImage> AudioEngine::get_current_wav_snapshot() {
    if (!is_recording_->load()) return std::nullopt;
    std::vector<float> samples;
    {
        std::lock_guard lock(samples_->mutex);
        samples = samples_->values;
    }
    const std::uint32_t rate_hz = sample_rate();
    const auto threshold = static_cast<std::size_t>(static_cast<float>(rate_hz) * 0.8f);
    if (samples.size() < threshold) return std::nullopt;
    auto image = to_wav(std::move(samples), rate_hz);
    if (!image) return std::nullopt;
    return std::move(*image);
}

template <typename T>
void AudioEngine::capture(std::span<const T> interleaved, unsigned channels) {
    if (!is_recording_->load()) return;
    if (guard_ && guard_->muted(std::chrono::steady_clock::now())) {
        // A cue may be sounding: the clip keeps its length (and the live preview its timing) but not the cue.
        const std::vector<T> silence(interleaved.size(), T{});
        level_->store(0, std::memory_order_relaxed);
        std::lock_guard lock(samples_->mutex);
        append_downmixed(std::span<const T>(silence), channels, samples_->values);
        return;
    }
    level_->store(buffer_level(interleaved), std::memory_order_relaxed);
    std::lock_guard lock(samples_->mutex);
    append_downmixed(interleaved, channels, samples_->values);
}

void AudioEngine::on_capture(std::span<const float> interleaved, unsigned channels) { capture(interleaved, channels); }

void AudioEngine::on_capture(std::span<const std::int16_t> interleaved, unsigned channels) {
    capture(interleaved, channels);
}

void AudioEngine::on_stream_error(const runtime::Error& error) {
    audio_log()->error("Audio recording error: {}", error.debug());
}

void AudioEngine::set_sample_rate(std::uint32_t sample_rate_hz) {
    std::lock_guard lock(rate_->mutex);
    rate_->hz = sample_rate_hz;
}

std::uint32_t AudioEngine::sample_rate() const {
    std::lock_guard lock(rate_->mutex);
    return rate_->hz;
}

std::vector<std::string> list_input_devices() {
    auto host = portaudio_host();
    host->refresh_devices();  // refused while a recording runs: its list is current enough then
    return list_input_devices(*host);
}

}  // namespace tarnwick::audio
