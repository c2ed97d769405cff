// Is anyone speaking in a clip? A frame-energy check against the clip's own noise floor, so that a silent clip (the
// key held by mistake, a muted microphone) is never sent to an engine, billed, or answered with a phantom phrase,
// while a quiet speaker in a quiet room still is. Pure functions over the WAV image; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::audio {

struct VoiceActivity {
    std::size_t frames = 0;         // 20 ms frames in the clip
    std::size_t voiced_frames = 0;  // frames well above the noise floor
    double noise_floor = 0.0;       // RMS (full scale 1.0) of the clip's quiet frames

    // Enough voiced frames to be speech: 100 ms in all.
    bool has_speech() const;
    // Less than a fifth of the clip is voice: what an offline model may "hear" there is likely invented.
    bool mostly_silent() const;
};

// Measures a 16 kHz 16-bit mono WAV image (44-byte header).
VoiceActivity measure_voice_activity(const std::vector<std::uint8_t>& wav);

// A phrase speech models are known to produce from near-silence ("Thank you.", "Thanks for watching!", "you",
// "[BLANK_AUDIO]", ...), compared without case, punctuation or spacing.
bool is_phantom_phrase(const std::string& text);

}  // namespace tarnwick::audio
