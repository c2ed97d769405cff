// Capture-buffer arithmetic shared by the float and 16-bit callback paths.
#include "audio/capture_buffer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick::audio {
namespace {

// Adds the squares in float, divides by the count (at least 1, so an empty span gives 0/1), then
// scales the square root by 1000. Example: int16 values all 32767 convert to 1.0, the mean is 1
// and the level is 1000.
template <typename T>
std::uint32_t level_of(std::span<const T> values) {
    float sum_of_squares = 0.0f;
    for (T value : values) {
        const float x = capture_value_to_float(value);
        sum_of_squares += x * x;
    }
    const float mean = sum_of_squares / static_cast<float>(std::max<std::size_t>(values.size(), 1));
    const float level = std::sqrt(mean) * 1000.0f;
    if (!(level > 0.0f)) return 0;  // also NaN
    // 4294967295.0f rounds up to 2^32 as a float, so this catches exactly the levels a cast to
    // uint32 could not represent.
    if (level >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(level);
}

template <typename T>
void downmix_into(std::span<const T> values, unsigned channels, std::vector<float>& out) {
    const std::size_t group = std::max(channels, 1u);
    const auto divisor = static_cast<float>(group);
    // Example with channels 2 and values {0.5, 0.3, 0.2}: the outputs are 0.4 and then 0.1,
    // because the short last group is still divided by 2.
    for (std::size_t start = 0; start < values.size(); start += group) {
        const std::size_t end = std::min(start + group, values.size());
        float sum = 0.0f;
        for (std::size_t i = start; i < end; ++i) sum += capture_value_to_float(values[i]);
        out.push_back(sum / divisor);
    }
}

}  // namespace

// Each public overload forwards to the template instantiation for its sample type.
std::uint32_t buffer_level(std::span<const float> values) { return level_of(values); }
std::uint32_t buffer_level(std::span<const std::int16_t> values) { return level_of(values); }

void append_downmixed(std::span<const float> values, unsigned channels, std::vector<float>& out) {
    downmix_into(values, channels, out);
}
void append_downmixed(std::span<const std::int16_t> values, unsigned channels, std::vector<float>& out) {
    downmix_into(values, channels, out);
}

}  // namespace tarnwick::audio
