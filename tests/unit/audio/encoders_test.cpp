// The clip encoders, checked by decoding their output with independent decoders (opusfile for Ogg Opus, libFLAC's
// own decoder for FLAC), and the live encoder's worker: it encodes while the recording grows and leaves nothing
// running once finished or dropped.
#include <gtest/gtest.h>

#include <FLAC/stream_decoder.h>
#include <opusfile.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/flac_encoder.h"
#include "audio/live_encoder.h"
#include "audio/ogg_opus_encoder.h"
#include "audio/wav.h"

namespace tarnwick::audio {
namespace {

// A voice-like test signal: a 220 Hz tone with two overtones, gently modulated, at `rate_hz`.
std::vector<float> voice_like(double seconds, std::uint32_t rate_hz) {
    // The sample count is truncated from seconds times rate: 3.0 s at 44100 Hz gives 132300
    // samples, and 0.0 s gives an empty vector.
    std::vector<float> out(static_cast<std::size_t>(seconds * rate_hz));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate_hz;
        // The envelope swings between 0.2 and 1.0 three times a second. The three partials
        // together reach at most 0.5, so no sample can clip.
        const double envelope = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t);
        out[i] = static_cast<float>(envelope * (0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                                                0.15 * std::sin(2 * std::numbers::pi * 440 * t) +
                                                0.05 * std::sin(2 * std::numbers::pi * 660 * t)));
    }
    return out;
}

double rms(const std::vector<float>& values) {
    double sum = 0;
    for (float v : values) sum += static_cast<double>(v) * v;
    // An empty input returns 0 instead of dividing by zero.
    return values.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(values.size()));
}

struct Decoded {
    std::vector<float> samples;  // 48 kHz mono, as Opus always decodes
    int channels = 0;
    int bitrate_hint = 0;
};

Decoded decode_ogg_opus(const EncodedClip& stream) {
    Decoded out;
    int error = 0;
    // Only the headers are parsed here. On failure the result is null and `error` holds the
    // opusfile code.
    OggOpusFile* file = op_open_memory(stream.data(), stream.size(), &error);
    if (file == nullptr) {
        ADD_FAILURE() << "not an Ogg Opus stream (opusfile error " << error << ")";
        return out;
    }
    // Link index -1 asks for the current link's channel count.
    out.channels = op_channel_count(file, -1);
    // 5760 samples is 120 ms at 48 kHz, the longest Opus frame, so one mono read fits in the
    // buffer.
    float buffer[5760];
    for (;;) {
        // The return value counts samples per channel. The test expects mono, so `n` values are
        // copied.
        const int n = op_read_float(file, buffer, 5760, nullptr);
        // A negative return is an opusfile error code. Zero marks the end of the stream.
        if (n < 0) {
            ADD_FAILURE() << "decoding failed: " << n;
            break;
        }
        if (n == 0) break;
        out.samples.insert(out.samples.end(), buffer, buffer + n);
    }
    op_free(file);
    return out;
}

// Each rate is encoded from uneven writes, then checked by size, by the Ogg and Opus magic bytes,
// and by decoding it back.
TEST(OggOpusEncoderTest, StreamWrittenInPiecesDecodesToTheClipAtTheConfiguredRate) {
    for (std::uint32_t rate : {16000u, 44100u, 48000u}) {
        SCOPED_TRACE(rate);
        const std::vector<float> clip = voice_like(3.0, rate);
        auto encoder = OggOpusEncoder::create(rate);
        ASSERT_TRUE(encoder.has_value()) << encoder.error().message();
        // Uneven pieces, as capture buffers come: the stream must not depend on where they split.
        std::size_t at = 0;
        for (std::size_t piece : {1u, 479u, 960u, 7000u}) {
            // Each piece size continues from where the previous one stopped, but only while the
            // first half of the clip is unfinished.
            for (; at + piece <= clip.size() && at < clip.size() / 2; at += piece) {
                ASSERT_TRUE(encoder->write(std::span(clip).subspan(at, piece)).has_value());
            }
        }
        // Whatever remains, possibly nothing, goes in one final write.
        ASSERT_TRUE(encoder->write(std::span(clip).subspan(at)).has_value());
        // `finish` is called on an rvalue, so the encoder is consumed.
        auto stream = std::move(*encoder).finish();
        ASSERT_TRUE(stream.has_value()) << stream.error().message();

        // 24 kbit/s for 3 s is about 9 kB, plus headers; WAV at 16 kHz would be 96 kB.
        EXPECT_GT(stream->size(), 4000u);
        EXPECT_LT(stream->size(), 14000u);
        // This guarantees the 36 bytes that the two slices below read.
        ASSERT_GE(stream->size(), 36u);
        EXPECT_EQ(std::string(stream->begin(), stream->begin() + 4), "OggS");
        // The first Ogg page has a 27-byte header plus a one-byte segment table, so the Opus
        // identification header starts at byte 28.
        EXPECT_EQ(std::string(stream->begin() + 28, stream->begin() + 36), "OpusHead");

        const Decoded decoded = decode_ogg_opus(*stream);
        EXPECT_EQ(decoded.channels, 1);
        // Opus always decodes at 48 kHz, so the length is measured against 48000 whatever the
        // input rate. The 20 ms tolerance is 960 samples.
        const double decoded_seconds = static_cast<double>(decoded.samples.size()) / 48000.0;
        EXPECT_NEAR(decoded_seconds, 3.0, 0.020);
        // The signal survives: loudness within 15 % of the original's.
        EXPECT_NEAR(rms(decoded.samples), rms(clip), 0.15 * rms(clip));
    }
}

// A zero rate must be refused, finishing with no audio must fail with a message, and a finished
// encoder must refuse writes.
TEST(OggOpusEncoderTest, RefusesUnusableRatesAndUseAfterFinish) {
    EXPECT_FALSE(OggOpusEncoder::create(0).has_value());
    auto encoder = OggOpusEncoder::create(48000);
    ASSERT_TRUE(encoder.has_value());
    auto stream = std::move(*encoder).finish();
    ASSERT_FALSE(stream.has_value());  // nothing was written: no stream, and no crash inside the library
    EXPECT_EQ(stream.error().message(), "No audio to encode");
    const float one = 0.0f;
    // `std::move(*encoder)` moved the contents, not the optional, so `encoder` still holds the
    // finished object and this write must be rejected.
    EXPECT_FALSE(encoder->write(std::span(&one, 1)).has_value());
}

struct FlacDecoded {
    std::vector<std::int16_t> samples;
    unsigned rate = 0, channels = 0, bits = 0;
    FLAC__uint64 total = 0;
};

// The callback-driven libFLAC decoder reads the stream from memory, collects channel 0 as 16-bit
// samples, and keeps the STREAMINFO fields.
FlacDecoded decode_flac(const std::vector<std::uint8_t>& stream) {
    // The one `Reader` is passed as user data to every callback. It carries the input, the read
    // cursor and the results.
    struct Reader {
        const std::vector<std::uint8_t>* in;
        std::size_t at = 0;
        FlacDecoded out;
    } reader{&stream, 0, {}};
    auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* user) {
        auto& r = *static_cast<Reader*>(user);
        // The read is clamped to the bytes left. `at` never passes the input's size, so the
        // subtraction cannot wrap.
        const std::size_t n = std::min(*bytes, r.in->size() - r.at);
        std::copy_n(r.in->data() + r.at, n, buffer);
        r.at += n;
        *bytes = n;
        // A zero-byte read reports end of stream to the decoder.
        return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    };
    auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[],
                    void* user) {
        auto& r = *static_cast<Reader*>(user);
        for (unsigned i = 0; i < frame->header.blocksize; ++i) {
            // Only channel 0 is kept. The narrowing cast matches the 16 bits per sample that the
            // test asserts.
            r.out.samples.push_back(static_cast<std::int16_t>(buffer[0][i]));
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user) {
        auto& r = *static_cast<Reader*>(user);
        // Metadata blocks other than STREAMINFO are ignored.
        if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        r.out.rate = m->data.stream_info.sample_rate;
        r.out.channels = m->data.stream_info.channels;
        r.out.bits = m->data.stream_info.bits_per_sample;
        r.out.total = m->data.stream_info.total_samples;
    };
    auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void*) {
        ADD_FAILURE() << "FLAC decode error " << FLAC__StreamDecoderErrorStatusString[status];
    };
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    // With MD5 checking on, `finish` returns false when the decoded audio does not match the MD5
    // stored in STREAMINFO.
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    // The seek, tell, length and eof callbacks are null, so the decoder reads strictly forward
    // through `read`.
    EXPECT_EQ(FLAC__stream_decoder_init_stream(decoder, read, nullptr, nullptr, nullptr, nullptr, write, metadata,
                                               error, &reader),
              FLAC__STREAM_DECODER_INIT_STATUS_OK);
    EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_stream(decoder));
    EXPECT_TRUE(FLAC__stream_decoder_finish(decoder)) << "MD5 of the decoded samples does not match STREAMINFO";
    FLAC__stream_decoder_delete(decoder);
    return reader.out;
}

TEST(FlacEncoderTest, WavImagesRoundTripExactly) {
    // The 0 s case sends an empty clip through WAV and FLAC, and 0.01 s is a clip of only a few
    // frames.
    for (double seconds : {0.0, 0.01, 2.5}) {
        SCOPED_TRACE(seconds);
        std::vector<float> clip = voice_like(seconds, WAV_SAMPLE_RATE_HZ);
        // Full-scale samples check that the conversion's extremes survive unchanged.
        if (!clip.empty()) clip[0] = -1.0f;  // the extremes too
        if (clip.size() > 1) clip[1] = 1.0f;
        auto wav = encode_wav(clip);
        ASSERT_TRUE(wav.has_value());
        auto flac = flac_from_wav(*wav);
        ASSERT_TRUE(flac.has_value()) << flac.error().message();
        EXPECT_EQ(std::string(flac->begin(), flac->begin() + 4), "fLaC");
        // The compression check applies only to longer clips, because headers dominate short ones.
        if (clip.size() > 1000) {
            EXPECT_LT(flac->size(), wav->size() * 3 / 4);
        }

        const FlacDecoded decoded = decode_flac(*flac);
        EXPECT_EQ(decoded.rate, WAV_SAMPLE_RATE_HZ);
        EXPECT_EQ(decoded.channels, 1u);
        EXPECT_EQ(decoded.bits, 16u);
        EXPECT_EQ(decoded.total, clip.size());
        std::vector<std::int16_t> expected;
        // Expected values use the same float-to-PCM conversion as the WAV encoder, so the
        // comparison can be exact.
        for (float v : clip) expected.push_back(sample_to_pcm16(v));
        EXPECT_EQ(decoded.samples, expected);
    }
    // Ten zero bytes are not a WAV image.
    EXPECT_FALSE(flac_from_wav(std::vector<std::uint8_t>(10)).has_value());
}

// A recording growing at a real-time pace, as the capture callback appends to it.
struct GrowingRecording {
    std::mutex mutex;
    std::vector<float> values;
    LiveOpusEncoder::ReadSince reader() {
        return [this](std::size_t from) {
            std::lock_guard lock(mutex);
            // A reader already at or past the end gets an empty vector, meaning nothing new yet.
            if (from >= values.size()) return std::vector<float>();
            // The copy is made under the lock, so the worker never reads while `append`
            // reallocates.
            return std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(from), values.end());
        };
    }
    void append(std::span<const float> more) {
        std::lock_guard lock(mutex);
        values.insert(values.end(), more.begin(), more.end());
    }
};

TEST(LiveOpusEncoderTest, EncodesWhileRecordingAndOnlyTheTailAtTheEnd) {
    const std::uint32_t rate = 48000;
    const std::vector<float> clip = voice_like(1.0, rate);
    GrowingRecording recording;
    // Worker counts are compared with the count before, so workers left by other tests do not
    // matter.
    const int workers_before = LiveOpusEncoder::running_workers();
    LiveOpusEncoder live(rate, recording.reader(), std::chrono::milliseconds(20));
    EXPECT_EQ(LiveOpusEncoder::running_workers(), workers_before + 1);

    const std::size_t half = clip.size() / 2;
    recording.append(std::span(clip).first(half));
    // The ten-second limit stops a stuck worker from hanging the test.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (live.samples_encoded() < half && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Exactly half means the worker encoded everything available before `finish` was called.
    EXPECT_EQ(live.samples_encoded(), half) << "the worker did not encode during the recording";

    recording.append(std::span(clip).subspan(half));
    auto stream = live.finish(recording.values);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    EXPECT_EQ(live.samples_encoded(), clip.size());
    // `finish` must stop the worker, bringing the count back to its starting value.
    EXPECT_EQ(LiveOpusEncoder::running_workers(), workers_before);
    const Decoded decoded = decode_ogg_opus(*stream);
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()) / 48000.0, 1.0, 0.020);
}

// Leaving the scope destroys an unfinished encoder, and that alone must stop its worker.
TEST(LiveOpusEncoderTest, DroppingOrFailingLeavesNoWorker) {
    const int workers_before = LiveOpusEncoder::running_workers();
    GrowingRecording recording;
    {
        LiveOpusEncoder live(48000, recording.reader(), std::chrono::milliseconds(10));
        recording.append(voice_like(0.2, 48000));
        EXPECT_EQ(LiveOpusEncoder::running_workers(), workers_before + 1);
    }
    EXPECT_EQ(LiveOpusEncoder::running_workers(), workers_before);

    // No encoder could be made: no worker, and finish() says why.
    LiveOpusEncoder broken(0, recording.reader());
    EXPECT_EQ(LiveOpusEncoder::running_workers(), workers_before);
    EXPECT_FALSE(broken.finish(recording.values).has_value());
}

}  // namespace
}  // namespace tarnwick::audio
