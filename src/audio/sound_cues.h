// The short sounds that tell a dictation's moments apart without looking at the HUD, rendered in code (no sound
// files to ship or license): two notes rising for the start, the same two falling for the stop, and a low double
// tone for a dictation cancelled or failed. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tarnwick::audio {

enum class SoundCue { Start, Stop, Failure };

// One note of a cue: a sine of `hz` from `start_ms` for `length_ms`, under a raised-cosine envelope so that it
// begins and ends without a click.
struct CueNote {
    double hz;
    double start_ms;
    double length_ms;
};

// The notes of a cue, in time order.
std::vector<CueNote> cue_notes(SoundCue cue);
// The cue as mono floats at `rate_hz` (peak amplitude CUE_PEAK), as long as its last note.
std::vector<float> render_cue(SoundCue cue, std::uint32_t rate_hz);
// Soft enough not to startle in headphones, loud enough to hear over speakers.
inline constexpr float CUE_PEAK = 0.3f;

}  // namespace tarnwick::audio
