// The engine-side handle of the HUD panel: logs the state and shows or hides the native panel. The panel draws
// whatever the HUD page renders from the event stream; this handle does not draw. The application plugs it into the
// dictation controller's HUD port. Any thread.
#pragma once

#include "audio/audio_engine.h"

#include <string>

namespace tarnwick::ui {

class NativeHud final {
public:
    void set_state(const std::string& state, const std::string& label, const std::string& hint);
    void hide();
    // Takes a copy of the recording engine and releases it: the level reaches the panel as "vol:" messages.
    static void set_audio_engine(audio::AudioEngine engine);
};

}  // namespace tarnwick::ui
