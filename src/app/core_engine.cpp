#include "app/core_engine.h"

#include "app/dictation_controller.h"
#include "app/engine_adapters.h"
#include "app/kept_recordings.h"
#include "audio/audio_engine.h"
#include "audio/portaudio_host.h"
#include "config/app_config.h"
#include "history/history.h"
#include "hotkey/hotkey_config.h"
#include "hotkey/hotkey_manager.h"
#include "hotkey/hotkey_state.h"
#include "hotkey/key_state.h"
#include "hotkey/virtual_keys.h"
#include "platform/key_source.h"
#include "platform/native_shell.h"
#include "platform/paste.h"
#include "runtime/channel.h"
#include "runtime/logging.h"
#include "server/settings_writer.h"
#include "server/web_server.h"
#include "ui/native_hud.h"

namespace tarnwick::app {

runtime::Task<runtime::Status> run_core_engine() {
    auto log = runtime::logger("tarnwick_engine");

    // 1. Configuration.
    config::AppConfig loaded = config::AppConfig::load();

    // 2. Hotkey settings.
    hotkey::ENABLE_MACOS_COMBOS.store(loaded.enable_macos_combos);
    hotkey::set_hotkey_config(loaded.hotkey_preset, loaded.hotkey_main_key, loaded.hotkey_secondary_key);

    // 3. The active settings, for the log.
    log->info(
        "Active Mode: '{}', Hold threshold: {}ms, Hotkey Preset: '{}', Main: '{}', Secondary: '{}', {} combos: {}",
        loaded.mode, loaded.hold_threshold_ms, loaded.hotkey_preset, loaded.hotkey_main_key,
        loaded.hotkey_secondary_key, platform::os_display_name(), loaded.enable_macos_combos);

    // 4. Shared configuration, event channel (its first receiver dropped at once), history.
    const std::uint64_t hold_threshold_ms = loaded.hold_threshold_ms;
    auto shared_config = std::make_shared<config::SharedConfig>(std::move(loaded));
    auto [event_sender, first_receiver] = runtime::make_broadcast_channel(32);
    { auto dropped = std::move(first_receiver); }
    auto history = history::HistoryManager::create();
    // Open pages reload the list when it changes rather than polling it.
    history.on_change([events = event_sender] { events.send(std::string(history::kChangedEvent)); });

    // 5. The local server. When the port is taken (another instance serves the page) the engine ends quietly.
    auto transcriber = std::make_shared<DispatchTranscriber>();
    server::WebServer web_server(shared_config, event_sender, history, 19842);
    web_server.context().retry_dictation = [transcriber, history, shared_config](std::string id, std::string engine) {
        return retry_kept_dictation(transcriber, history, shared_config, std::move(id), std::move(engine));
    };
    if (!web_server.start(co_await asio::this_coro::executor)) co_return runtime::Status{};
    // Only the instance that serves: a second one must not take the first one's dictations under way for lost.
    {
        const config::AppConfig now = shared_config->get();
        recover_kept_clips(history, now.mode, now.keep_recordings_days);
        const runtime::Executor executor = co_await asio::this_coro::executor;
        runtime::spawn(executor, prune_daily(history, shared_config), "recordings pruning");
    }
    // The native shell's settings changes (the exit prompt's remembered choice) go through the same writer.
    server::install_as_settings_editor(shared_config, event_sender);

    // 6. The recording engine (PortAudio comes up here, once for the process).
    // The cues share the layer; while one may be heard the microphone records silence.
    auto cue_guard = std::make_shared<audio::PlaybackGuard>(audio::CUE_GUARD_TAIL);
    auto audio_engine = audio::AudioEngine::create(cue_guard);
    auto cue_player = std::make_shared<audio::CuePlayer>(audio::portaudio_output(), cue_guard);
    ui::NativeHud::set_audio_engine(audio_engine);

    // 7. The active-stream slot (inside the recorder) and the hotkey channel.
    auto recorder = std::make_shared<AudioRecorder>(audio_engine);
    auto [hotkey_sender, hotkey_receiver] = runtime::make_unbounded_channel<hotkey::HotkeyEvent>();

    // 8. The hotkey listener, on the platform's keyboard with a layer for the hold-key commands of the command
    // line and the desktop's shortcuts on top.
    auto keys = std::make_shared<hotkey::VirtualKeyLayer>(platform::create_key_source());
    hotkey::set_key_source(keys);
    hotkey::install_virtual_keys(keys);
    if (auto started = hotkey::HotkeyManager::start_listener(std::chrono::milliseconds(hold_threshold_ms),
                                                             hotkey_sender);
        !started) {
        co_return runtime::fail(started.error());
    }

    // 9. Ready.
    log->info("🌀 Tarnwick ready. Preset: '{}' (>{}ms) to speak.", hotkey::get_hotkey_preset(), hold_threshold_ms);

    // 10. The dictation loop: one command at a time, until every sender is gone.
    DictationParts parts;
    parts.config = shared_config;
    parts.events = event_sender;
    parts.history = history;
    parts.recorder = recorder;
    parts.transcriber = transcriber;
    parts.paster = std::make_shared<InjectorPaster>(shared_config);
    parts.hud = std::make_shared<NativeHudPanel>();
    parts.cues = std::make_shared<SoundCuePlayer>(cue_player);
    parts.is_transcribing = &hotkey::IS_TRANSCRIBING;
    parts.timings.paste_delay = platform::paste_pauses().after_hud_hidden;
    parts.hotkey_info = [] {
        const hotkey::HotkeyFullInfo info = hotkey::get_hotkey_full_info();
        return std::pair<std::string, std::string>(info.preset, info.secondary);
    };
    DictationController controller(std::move(parts));
    { auto released = std::move(hotkey_sender); }  // the listener holds its own copy
    while (auto event = co_await hotkey_receiver.recv()) {
        co_await controller.handle(to_dictation_command(*event));
    }
    co_return runtime::Status{};
}

}  // namespace tarnwick::app
