#include "audio/sound_cues.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tarnwick::audio {

namespace {

// D5 and A5: a fifth apart, clearly a rise or a fall, and far from the low failure tone.
constexpr double LOW_NOTE_HZ = 587.33;
constexpr double HIGH_NOTE_HZ = 880.0;
// D4: low enough to read as "no" next to the other two.
constexpr double FAILURE_NOTE_HZ = 293.66;

}  // namespace

std::vector<CueNote> cue_notes(SoundCue cue) {
    switch (cue) {
        case SoundCue::Start:
            return {{LOW_NOTE_HZ, 0, 70}, {HIGH_NOTE_HZ, 60, 90}};
        case SoundCue::Stop:
            return {{HIGH_NOTE_HZ, 0, 70}, {LOW_NOTE_HZ, 60, 90}};
        case SoundCue::Failure:
            return {{FAILURE_NOTE_HZ, 0, 90}, {FAILURE_NOTE_HZ, 130, 90}};
    }
    return {};
}

std::vector<float> render_cue(SoundCue cue, std::uint32_t rate_hz) {
    const std::vector<CueNote> notes = cue_notes(cue);
    if (rate_hz == 0 || notes.empty()) return {};
    double end_ms = 0;
    for (const CueNote& note : notes) end_ms = std::max(end_ms, note.start_ms + note.length_ms);
    const double per_ms = rate_hz / 1000.0;
    std::vector<float> out(static_cast<std::size_t>(std::ceil(end_ms * per_ms)), 0.0f);
    for (const CueNote& note : notes) {
        const auto first = static_cast<std::size_t>(std::lround(note.start_ms * per_ms));
        const auto length = static_cast<std::size_t>(std::lround(note.length_ms * per_ms));
        for (std::size_t i = 0; i < length && first + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / rate_hz;
            const double envelope = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / static_cast<double>(length));
            out[first + i] += static_cast<float>(envelope * std::sin(2.0 * std::numbers::pi * note.hz * t));
        }
    }
    // Overlapping notes add up: scale the whole cue to its peak rather than clip where they meet.
    float peak = 0.0f;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    if (peak > 0.0f) {
        for (float& v : out) v *= CUE_PEAK / peak;
    }
    return out;
}

}  // namespace tarnwick::audio
