// The sound libraries under PortAudio print their own diagnostics on the terminal while devices are probed (ALSA's
// configuration errors, JACK's "cannot connect to server"). Our own log lines say what matters.
#pragma once

namespace tarnwick::audio {

// Replaces the libraries' message handlers with no-ops. Call before PortAudio is initialised; idempotent.
void silence_sound_library_noise();

}  // namespace tarnwick::audio
