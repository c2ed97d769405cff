/*
 * Encodes 16-bit mono samples as a FLAC stream held in memory, using libFLAC's stream encoder.
 * MemoryStream serves as the encoder's write, seek and tell callbacks: the encoder writes forward,
 * then seeks back at finish to rewrite the STREAMINFO header. encode_flac runs the required order:
 * configure, init, feed the samples in widened blocks, finish. Only after that does it hand over
 * the bytes. flac_from_wav decodes the little-endian samples after a WAV header and passes them to
 * encode_flac.
 */
#include "audio/flac_encoder.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace tarnwick::audio {
namespace {

// The stream in memory. The encoder seeks back at the end to fill in STREAMINFO, so writes land at a position.
struct MemoryStream {
    // Holds the whole stream. After a seek, position can be below size, and later bytes stay in
    // place.
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;

    static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t length,
                                                uint32_t, uint32_t, void* user) {
        auto& s = *static_cast<MemoryStream*>(user);
        // Grows only when a write passes the end. Example: with size 100, a seek to 4 and a
        // 34-byte write, the size stays 100 and the bytes from 38 onward are kept.
        if (s.position + length > s.bytes.size()) s.bytes.resize(s.position + length);
        std::memcpy(s.bytes.data() + s.position, buffer, length);
        s.position += length;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    static FLAC__StreamEncoderSeekStatus seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* user) {
        auto& s = *static_cast<MemoryStream*>(user);
        // Refuses offsets past the current end; seeking to exactly the size is allowed.
        if (offset > s.bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        s.position = static_cast<std::size_t>(offset);
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* user) {
        *offset = static_cast<MemoryStream*>(user)->position;
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }
};

struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};

// Appends libFLAC's state name for the encoder, which tells which stage failed.
runtime::Error flac_error(const char* what, FLAC__StreamEncoder* encoder) {
    const FLAC__StreamEncoderState state = FLAC__stream_encoder_get_state(encoder);
    return runtime::Error(std::string(what) + ": " + FLAC__StreamEncoderStateString[state]);
}

}  // namespace

runtime::Result<std::vector<std::uint8_t>> encode_flac(std::span<const std::int16_t> samples) {
    // The deleter frees the encoder on every return path below.
    std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> owner(FLAC__stream_encoder_new());
    if (!owner) return runtime::fail("Failed to create the FLAC encoder");
    FLAC__StreamEncoder* encoder = owner.get();
    // These setters work only before init. The && stops at the first one that fails, and the
    // sample-count estimate lets STREAMINFO carry the length.
    const bool configured = FLAC__stream_encoder_set_channels(encoder, 1) &&
                            FLAC__stream_encoder_set_bits_per_sample(encoder, 16) &&
                            FLAC__stream_encoder_set_sample_rate(encoder, WAV_SAMPLE_RATE_HZ) &&
                            FLAC__stream_encoder_set_compression_level(encoder, 5) &&
                            FLAC__stream_encoder_set_total_samples_estimate(encoder, samples.size());
    if (!configured) return runtime::fail(flac_error("Failed to configure the FLAC encoder", encoder));
    MemoryStream stream;
    stream.bytes.reserve(samples.size());  // about half the PCM bytes for speech
    if (FLAC__stream_encoder_init_stream(encoder, &MemoryStream::write, &MemoryStream::seek, &MemoryStream::tell,
                                         nullptr, &stream) != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        return runtime::fail(flac_error("Failed to start the FLAC encoder", encoder));
    }
    // libFLAC takes 32-bit samples: widen a block at a time.
    constexpr std::size_t kBlock = 4096;
    // 4096 32-bit samples on the stack, 16 KiB.
    FLAC__int32 block[kBlock];
    for (std::size_t at = 0; at < samples.size(); at += kBlock) {
        // Example: 10000 samples go in as blocks of 4096, 4096 and 1808.
        const std::size_t n = std::min(kBlock, samples.size() - at);
        std::copy_n(samples.data() + at, n, block);
        // With one channel, the interleaved frame count equals the sample count n.
        if (!FLAC__stream_encoder_process_interleaved(encoder, block, static_cast<uint32_t>(n))) {
            return runtime::fail(flac_error("FLAC encoding failed", encoder));
        }
    }
    // Flushes the last frame and seeks back to rewrite STREAMINFO, so the bytes are complete only
    // after this succeeds.
    if (!FLAC__stream_encoder_finish(encoder)) return runtime::fail(flac_error("FLAC encoding failed", encoder));
    return std::move(stream.bytes);
}

runtime::Result<std::vector<std::uint8_t>> flac_from_wav(std::span<const std::uint8_t> wav) {
    // An image of exactly header length passes and yields an empty sample list.
    if (wav.size() < WAV_HEADER_BYTES) return runtime::fail("Not a WAV image: shorter than its header");
    const std::span<const std::uint8_t> data = wav.subspan(WAV_HEADER_BYTES);
    // An odd trailing byte is dropped. Example: 45 data bytes give 22 samples.
    std::vector<std::int16_t> samples(data.size() / 2);
    // Combining through uint16 keeps the sign bit. Example: bytes 0x00, 0x80 give 0x8000, which is
    // -32768.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Little-endian in the image, whatever the machine's order.
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
    }
    return encode_flac(samples);
}

}  // namespace tarnwick::audio
