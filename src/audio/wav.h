// The WAV image every engine receives: a canonical 44-byte header (little-endian) and signed 16-bit mono PCM at
// 16 kHz, built in memory. Pure functions; any thread.
#pragma once

#include "runtime/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::audio {

using WavImage = std::vector<std::uint8_t>;

inline constexpr std::uint32_t WAV_SAMPLE_RATE_HZ = 16000;
inline constexpr std::size_t WAV_HEADER_BYTES = 44;

// One float sample as a 16-bit PCM value: clamped to -1..1, times 32767, truncated toward zero; NaN gives 0.
std::int16_t sample_to_pcm16(float sample);

// In-memory writer for one channel of 16-bit samples at 16 kHz. create() writes the header with zero lengths and
// reserves room for `expected_samples`; finish() fills in the two length fields and hands the bytes over.
class WavWriter {
public:
    static runtime::Result<WavWriter> create(std::size_t expected_samples = 0);
    // Fails once the data chunk would outgrow the 32-bit length fields.
    runtime::Status write_sample(std::int16_t value);
    runtime::Result<WavImage> finish() &&;

private:
    WavWriter() = default;
    WavImage bytes_;
};

// The whole image for `samples` (already at 16 kHz): writer errors come back with "Failed to create WAV writer" as
// the outer message when the writer cannot be created, and as they are when a sample cannot be written.
runtime::Result<WavImage> encode_wav(std::span<const float> samples);

}  // namespace tarnwick::audio
