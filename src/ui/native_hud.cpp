#include "ui/native_hud.h"

#include "platform/native_shell.h"
#include "runtime/logging.h"

namespace tarnwick::ui {

void NativeHud::set_state(const std::string& state, const std::string& label, const std::string& /*hint*/) {
    runtime::logger("tarnwick_engine::ui")
        ->info("[HUD {}] state={} text={}", platform::os_display_name(), state, label);
    platform::show_hud();
}

void NativeHud::hide() {
    runtime::logger("tarnwick_engine::ui")->info("[HUD {}] hide", platform::os_display_name());
    platform::hide_hud();
}

void NativeHud::set_audio_engine(audio::AudioEngine /*engine*/) {}

}  // namespace tarnwick::ui
