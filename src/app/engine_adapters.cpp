#include "app/engine_adapters.h"

#include "engine/dispatcher.h"
#include "engine/offline.h"
#include "injector/text_injector.h"

namespace tarnwick::app {

runtime::Status AudioRecorder::start(const std::string& audio_device) {
    auto stream = engine_.start_recording(audio_device);
    if (!stream) return std::unexpected(stream.error());
    std::optional<audio::AudioStream> replaced;
    {
        std::lock_guard lock(slot_mutex_);
        replaced = std::exchange(active_stream_, std::move(*stream));
    }
    return {};  // a stream that was still in the slot stops here, outside the lock
}

void AudioRecorder::drop_stream() {
    std::optional<audio::AudioStream> dropped;
    std::lock_guard lock(slot_mutex_);
    dropped = std::exchange(active_stream_, std::nullopt);
}

runtime::Result<WavImage> AudioRecorder::stop() { return engine_.stop_recording(); }

void AudioRecorder::discard() { engine_.discard_recording(); }

std::optional<WavImage> AudioRecorder::snapshot() { return engine_.get_current_wav_snapshot(); }

runtime::Task<DispatchResult> DispatchTranscriber::process(const config::AppConfig& config, WavImage wav) {
    const engine::Dispatcher dispatcher(config);
    co_return co_await dispatcher.process(wav);
}

runtime::Task<std::optional<std::string>> DispatchTranscriber::preview(WavImage wav) {
    co_return co_await engine::OfflineEngine::quick_preview_offline(std::move(wav));
}

runtime::Status InjectorPaster::paste(const std::string& text) { return injector::TextInjector::paste_text(text); }

}  // namespace tarnwick::app
