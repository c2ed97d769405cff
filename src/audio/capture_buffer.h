// What the capture callback does with one interleaved input buffer: the float conversion, the loudness level and
// the down-mix to mono. Pure and allocation-free (beyond the output list's growth); called on the audio thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::audio {

// 32-bit float values as they are; signed 16-bit values divided by 32767 (so -32768 lands slightly below -1).
inline float capture_value_to_float(float value) { return value; }
inline float capture_value_to_float(std::int16_t value) { return static_cast<float>(value) / 32767.0f; }

// Root mean square of all the buffer's values times 1000, truncated and saturated to 0..2^32-1 (NaN gives 0, an
// empty buffer 0). 0 is silence, 1000 full scale.
std::uint32_t buffer_level(std::span<const float> values);
std::uint32_t buffer_level(std::span<const std::int16_t> values);

// Appends one mono sample per group of `channels` consecutive values: the group's sum divided by `channels`. A
// trailing short group is still divided by `channels`. `channels` 0 is taken as 1.
void append_downmixed(std::span<const float> values, unsigned channels, std::vector<float>& out);
void append_downmixed(std::span<const std::int16_t> values, unsigned channels, std::vector<float>& out);

}  // namespace tarnwick::audio
