// The real parts behind the dictation controller's ports: the recording engine with its active-stream slot, the
// engine dispatcher with the offline preview, the paste injector and the native HUD panel.
#pragma once

#include "app/dictation_ports.h"
#include "audio/audio_engine.h"
#include "audio/sound_output.h"
#include "config/app_config.h"
#include "ui/native_hud.h"

#include <memory>
#include <mutex>
#include <optional>

namespace tarnwick::app {

class AudioRecorder final : public RecorderPort {
public:
    explicit AudioRecorder(audio::AudioEngine engine) : engine_(std::move(engine)) {}
    runtime::Status start(const std::string& audio_device) override;
    void drop_stream() override;
    runtime::Result<WavImage> stop() override;
    runtime::Result<RecordedClip> stop_clip() override;
    void discard() override;
    std::optional<WavImage> snapshot() override;
    bool is_recording() const override { return engine_.is_recording(); }
    std::uint32_t level() const override { return engine_.level(); }

private:
    audio::AudioEngine engine_;
    std::mutex slot_mutex_;
    std::optional<audio::AudioStream> active_stream_;  // the active-stream slot
};

class DispatchTranscriber final : public TranscriberPort {
public:
    runtime::Task<DispatchResult> process(const config::AppConfig& config, WavImage wav) override;
    runtime::Task<DispatchResult> process_clip(const config::AppConfig& config, RecordedClip clip) override;
    runtime::Task<DispatchAttempt> attempt_clip(const config::AppConfig& config, const RecordedClip& clip) override;
    runtime::Task<std::optional<std::string>> preview(WavImage wav) override;
    void prepare(const config::AppConfig& config) override;
};

class InjectorPaster final : public PasterPort {
public:
    // The settings are read at each paste: "Keep my clipboard" takes effect from the next dictation.
    explicit InjectorPaster(config::SharedConfigHandle config) : config_(std::move(config)) {}
    PasteStatus paste(const std::string& text) override;

private:
    config::SharedConfigHandle config_;
};

// The cues, played through the recording engine's sound layer on the player's own thread.
class SoundCuePlayer final : public CuePort {
public:
    explicit SoundCuePlayer(std::shared_ptr<audio::CuePlayer> player) : player_(std::move(player)) {}
    void play(DictationCue cue) override;

private:
    std::shared_ptr<audio::CuePlayer> player_;
};

class NativeHudPanel final : public HudPort {
public:
    void set_state(const std::string& state, const std::string& label, const std::string& hint) override {
        panel_.set_state(state, label, hint);
    }
    void hide() override { panel_.hide(); }

private:
    ui::NativeHud panel_;
};

}  // namespace tarnwick::app
