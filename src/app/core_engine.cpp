#include "app/core_engine.h"

#include "audio/audio_engine.h"
#include "config/app_config.h"
#include "history/history.h"
#include "runtime/channel.h"
#include "runtime/logging.h"
#include "server/web_server.h"

namespace tarnwick::app {

runtime::Task<runtime::Status> run_core_engine() {
    auto log = runtime::logger("tarnwick_engine");

    // 1. Configuration.
    config::AppConfig loaded = config::AppConfig::load();

    // 3. The active settings, for the log.
    log->info(
        "Active Mode: '{}', Hold threshold: {}ms, Hotkey Preset: '{}', Main: '{}', Secondary: '{}', macOS combos: {}",
        loaded.mode, loaded.hold_threshold_ms, loaded.hotkey_preset, loaded.hotkey_main_key,
        loaded.hotkey_secondary_key, loaded.enable_macos_combos);

    // 4. Shared configuration, event channel (its first receiver dropped at once), history.
    const std::uint64_t hold_threshold_ms = loaded.hold_threshold_ms;
    auto shared_config = std::make_shared<config::SharedConfig>(std::move(loaded));
    auto [event_sender, first_receiver] = runtime::make_broadcast_channel(32);
    { auto dropped = std::move(first_receiver); }
    auto history = history::HistoryManager::create();
    (void)hold_threshold_ms;

    // 5. The local server. When the port is taken (another instance serves the page) the engine ends quietly.
    server::WebServer web_server(shared_config, event_sender, history, 19842);
    if (!web_server.start(co_await asio::this_coro::executor)) co_return runtime::Status{};

    // 6. The recording engine (PortAudio comes up here, once for the process).
    auto audio_engine = audio::AudioEngine::create();
    (void)audio_engine;

    // Until the remaining pieces exist the engine stays up and waits.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return runtime::Status{};
}

}  // namespace tarnwick::app
