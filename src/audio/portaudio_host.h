// The capture layer over PortAudio (Core Audio on macOS, ALSA and PulseAudio on Linux; package portaudio19-dev).
// PortAudio is initialised on first use, with the sound libraries' own console messages silenced; its device list is
// the one seen at that moment until refresh_devices() initialises it again (only while no stream is open).
#pragma once

#include "audio/capture_host.h"
#include "audio/sound_output.h"

#include <memory>

namespace tarnwick::audio {

// The process-wide PortAudio layer. Any thread; its calls are serialised internally.
std::shared_ptr<CaptureHost> portaudio_host();
// The same layer's default output device, for the cues: each play opens it, plays mono floats at the device's own
// rate and closes it again, so no output stream stays open between cues.
std::shared_ptr<SoundOutput> portaudio_output();

}  // namespace tarnwick::audio
