// Ogg Opus encoding of a clip, a piece at a time: mono, 24 kbit/s VBR, tuned for speech. The cloud engines get this
// stream instead of the WAV image: a twelfth of its size, so the upload after release is short even on a slow uplink.
// One encoder belongs to one thread at a time.
#pragma once

#include "runtime/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tarnwick::audio {

using EncodedClip = std::vector<std::uint8_t>;

inline constexpr std::int32_t OPUS_BITRATE_BPS = 24000;

class OggOpusEncoder {
public:
    // `input_rate_hz`: the rate of the samples written (any rate; the library resamples to Opus's 48 kHz itself).
    static runtime::Result<OggOpusEncoder> create(std::uint32_t input_rate_hz);
    OggOpusEncoder(OggOpusEncoder&&) noexcept;
    OggOpusEncoder& operator=(OggOpusEncoder&&) noexcept;
    ~OggOpusEncoder();

    // Encodes mono float samples (-1..1) as far as whole frames allow; the rest waits for more or for finish().
    runtime::Status write(std::span<const float> samples);
    // Encodes what is left, closes the stream and hands over its bytes. Fails when no sample was ever written.
    runtime::Result<EncodedClip> finish() &&;

private:
    struct State;
    explicit OggOpusEncoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick::audio
