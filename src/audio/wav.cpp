// WAV writer: canonical header, little-endian fields, the float -> 16-bit rule.
#include "audio/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace tarnwick::audio {
namespace {

constexpr std::uint32_t MAX_DATA_BYTES = std::numeric_limits<std::uint32_t>::max() - 36;

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

std::int16_t sample_to_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    const float scaled = std::trunc(clamped * 32767.0f);
    // The clamp already bounds the value; the saturation keeps the conversion defined whatever the rounding.
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(scaled);
}

runtime::Result<WavWriter> WavWriter::create(std::size_t expected_samples) {
    WavWriter writer;
    try {
        const std::size_t data_bytes = std::min<std::size_t>(expected_samples, MAX_DATA_BYTES / 2) * 2;
        writer.bytes_.reserve(WAV_HEADER_BYTES + data_bytes);
        writer.bytes_.resize(WAV_HEADER_BYTES);
    } catch (const std::bad_alloc&) {
        return runtime::fail("out of memory for the WAV image");
    } catch (const std::length_error&) {
        return runtime::fail("WAV image too large");
    }
    std::uint8_t* h = writer.bytes_.data();
    std::memcpy(h + 0, "RIFF", 4);
    put_u32(h + 4, 0);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, 1);
    put_u32(h + 24, WAV_SAMPLE_RATE_HZ);
    put_u32(h + 28, WAV_SAMPLE_RATE_HZ * 2);
    put_u16(h + 32, 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, 0);
    return writer;
}

runtime::Status WavWriter::write_sample(std::int16_t value) {
    if (bytes_.size() - WAV_HEADER_BYTES + 2 > MAX_DATA_BYTES) return runtime::fail("WAV data chunk too large");
    const auto bits = static_cast<std::uint16_t>(value);
    bytes_.push_back(static_cast<std::uint8_t>(bits));
    bytes_.push_back(static_cast<std::uint8_t>(bits >> 8));
    return {};
}

runtime::Result<WavImage> WavWriter::finish() && {
    const auto data_bytes = static_cast<std::uint32_t>(bytes_.size() - WAV_HEADER_BYTES);
    put_u32(bytes_.data() + 4, 36 + data_bytes);
    put_u32(bytes_.data() + 40, data_bytes);
    return std::move(bytes_);
}

runtime::Result<WavImage> encode_wav(std::span<const float> samples) {
    auto writer = WavWriter::create(samples.size());
    if (!writer) return runtime::fail(writer.error().context("Failed to create WAV writer"));
    for (float sample : samples) {
        if (auto written = writer->write_sample(sample_to_pcm16(sample)); !written) {
            return runtime::fail(written.error());
        }
    }
    return std::move(*writer).finish();
}

}  // namespace tarnwick::audio
