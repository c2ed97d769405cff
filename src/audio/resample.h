// Linear-interpolation resampling to the 16 kHz rate of the WAV image. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::audio {

// `samples` taken at `from_rate` per second, returned at 16000 per second: output length is
// truncate(16000 / from_rate x input length); each output sample interpolates the two input samples around its
// position (the last one repeats at the end). Empty input gives an empty list; 16000 (and 0, which names no rate)
// give a copy.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate);

}  // namespace tarnwick::audio
