// ALSA (libasound2-dev) and JACK (libjack-jackd2-dev) handlers, when the build found them.
#include "audio/sound_library_noise.h"

#if TARNWICK_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif
#if TARNWICK_HAVE_JACK
#include <jack/jack.h>
#endif

namespace tarnwick::audio {
namespace {

#if TARNWICK_HAVE_ALSA
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
#endif
#if TARNWICK_HAVE_JACK
void quiet_jack(const char*) {}
#endif

}  // namespace

void silence_sound_library_noise() {
#if TARNWICK_HAVE_ALSA
    snd_lib_error_set_handler(quiet_alsa);
#endif
#if TARNWICK_HAVE_JACK
    jack_set_error_function(quiet_jack);
    jack_set_info_function(quiet_jack);
#endif
}

}  // namespace tarnwick::audio
