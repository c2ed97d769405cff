// Linear resampler: one pass, positions in 64-bit floating point, the interpolation weight in 32-bit.
#include "audio/resample.h"

#include <algorithm>
#include <cmath>

#include "audio/wav.h"

namespace tarnwick::audio {

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate) {
    if (samples.empty()) return {};
    if (from_rate == WAV_SAMPLE_RATE_HZ || from_rate == 0) return {samples.begin(), samples.end()};
    const double ratio = static_cast<double>(WAV_SAMPLE_RATE_HZ) / static_cast<double>(from_rate);
    const auto out_len = static_cast<std::size_t>(ratio * static_cast<double>(samples.size()));
    const std::size_t last = samples.size() - 1;
    std::vector<float> out(out_len);
    for (std::size_t i = 0; i < out_len; ++i) {
        const double position = static_cast<double>(i) / ratio;
        const double floor_pos = std::floor(position);
        const auto k = std::min(static_cast<std::size_t>(floor_pos), last);
        const float a = samples[k];
        const float b = samples[std::min(k + 1, last)];
        out[i] = a + (b - a) * static_cast<float>(position - floor_pos);
    }
    return out;
}

}  // namespace tarnwick::audio
