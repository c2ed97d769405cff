// FLAC encoding of a finished clip: lossless, about half the WAV image's size. The form sent to a cloud engine that
// refuses Ogg Opus. Pure function; any thread.
#pragma once

#include "audio/wav.h"
#include "runtime/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tarnwick::audio {

// The FLAC stream (16-bit mono at WAV_SAMPLE_RATE_HZ, STREAMINFO with the sample count and MD5 filled in).
runtime::Result<std::vector<std::uint8_t>> encode_flac(std::span<const std::int16_t> samples);
// The same for the samples of a WAV image as built by encode_wav (header skipped). Fails on a shorter image.
runtime::Result<std::vector<std::uint8_t>> flac_from_wav(std::span<const std::uint8_t> wav);

}  // namespace tarnwick::audio
