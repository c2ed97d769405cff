#include "app/engine_adapters.h"

#include "audio/flac_encoder.h"
#include "engine/dispatcher.h"
#include "engine/offline.h"
#include "injector/text_injector.h"
#include "platform/paste.h"

namespace tarnwick::app {

runtime::Status AudioRecorder::start(const std::string& audio_device) {
    auto stream = engine_.start_recording(audio_device);
    if (!stream) return std::unexpected(stream.error());
    // The Opus copy for the cloud engines is made as the clip is captured, whichever engine the clip goes to: the
    // mode may change before the release, and the encoding costs little.
    engine_.start_encoding();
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

runtime::Result<RecordedClip> AudioRecorder::stop_clip() {
    auto clip = engine_.stop_recording_clip();
    if (!clip) return std::unexpected(clip.error());
    return RecordedClip{std::move(clip->wav), std::move(clip->ogg_opus)};
}

void AudioRecorder::discard() { engine_.discard_recording(); }

std::optional<WavImage> AudioRecorder::snapshot() { return engine_.get_current_wav_snapshot(); }

runtime::Task<DispatchResult> DispatchTranscriber::process(const config::AppConfig& config, WavImage wav) {
    const engine::Dispatcher dispatcher(config);
    co_return co_await dispatcher.process(wav);
}

runtime::Task<DispatchResult> DispatchTranscriber::process_clip(const config::AppConfig& config, RecordedClip clip) {
    const engine::Dispatcher dispatcher(config);
    engine::Clip forms{.wav = std::move(clip.wav),
                       .ogg_opus = std::move(clip.ogg_opus),
                       .to_flac = [](const engine::Audio& wav) { return audio::flac_from_wav(wav); }};
    co_return co_await dispatcher.process(forms);
}

runtime::Task<DispatchAttempt> DispatchTranscriber::attempt_clip(const config::AppConfig& config,
                                                                 const RecordedClip& clip) {
    const engine::Dispatcher dispatcher(config);
    engine::Clip forms{.wav = clip.wav,
                       .ogg_opus = clip.ogg_opus,
                       .to_flac = [](const engine::Audio& wav) { return audio::flac_from_wav(wav); }};
    DispatchAttempt attempt;
    attempt.result = co_await dispatcher.process(forms, &attempt.failure);
    co_return attempt;
}

void DispatchTranscriber::prepare(const config::AppConfig& config) { engine::warm_up_connection(config); }

runtime::Task<std::optional<std::string>> DispatchTranscriber::preview(WavImage wav) {
    co_return co_await engine::OfflineEngine::quick_preview_offline(std::move(wav));
}

PasteStatus InjectorPaster::paste(const std::string& text) {
    const auto after = config_->get().keep_clipboard ? injector::ClipboardAfterPaste::RestorePrevious
                                                     : injector::ClipboardAfterPaste::KeepText;
    auto pasted = injector::TextInjector::paste_text(text, after);
    if (pasted) return {};
    // Every dictation is in the history before its paste is judged: where the clipboard failed too, it is there.
    const bool on_clipboard = pasted.error().text_on_clipboard;
    std::string hint = on_clipboard ? platform::manual_paste_hint() : "Copy it from History";
    return std::unexpected(PasteFailure{std::move(pasted.error().error), std::move(hint), on_clipboard});
}

void SoundCuePlayer::play(DictationCue cue) {
    switch (cue) {
        case DictationCue::Start: player_->play(audio::SoundCue::Start); return;
        case DictationCue::Stop: player_->play(audio::SoundCue::Stop); return;
        case DictationCue::Failure: player_->play(audio::SoundCue::Failure); return;
    }
}

}  // namespace tarnwick::app
