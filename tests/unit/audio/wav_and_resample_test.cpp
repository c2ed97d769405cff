// The pure conversions behind the WAV image: the float -> 16-bit rule, the header bytes, the resampler, and the
// capture callback's level and down-mix arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/capture_buffer.h"
#include "audio/resample.h"
#include "audio/wav.h"

namespace tarnwick::audio {
namespace {

std::uint32_t u32_at(const WavImage& image, std::size_t offset) {
    return static_cast<std::uint32_t>(image[offset]) | static_cast<std::uint32_t>(image[offset + 1]) << 8 |
           static_cast<std::uint32_t>(image[offset + 2]) << 16 | static_cast<std::uint32_t>(image[offset + 3]) << 24;
}

std::int16_t pcm_at(const WavImage& image, std::size_t sample) {
    const std::size_t at = WAV_HEADER_BYTES + 2 * sample;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(image[at] | image[at + 1] << 8));
}

TEST(WavImage, HeaderIsTheCanonical44BytesLittleEndian) {
    const std::vector<float> samples = {0.0f, 0.5f, -0.25f};
    const auto image = encode_wav(samples);
    ASSERT_TRUE(image.has_value());
    const std::uint8_t expected[44] = {
        'R', 'I', 'F', 'F', 42, 0, 0, 0,  // 36 + 6 data bytes
        'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        16, 0, 0, 0,            // format chunk length
        1, 0, 1, 0,             // PCM, one channel
        0x80, 0x3e, 0, 0,       // 16000 Hz
        0x00, 0x7d, 0, 0,       // 32000 bytes per second
        2, 0, 16, 0,            // 2 bytes per frame, 16 bits
        'd', 'a', 't', 'a', 6, 0, 0, 0};
    ASSERT_EQ(image->size(), 44u + 6u);
    EXPECT_EQ(std::memcmp(image->data(), expected, 44), 0);
    // 0.5 * 32767 = 16383.5 truncates to 16383 = 0x3fff; -0.25 * 32767 = -8191.75 truncates to -8191 = 0xe001.
    EXPECT_EQ(std::vector<std::uint8_t>(image->begin() + 44, image->end()),
              (std::vector<std::uint8_t>{0x00, 0x00, 0xff, 0x3f, 0x01, 0xe0}));
}

TEST(WavImage, EmptyInputGivesAHeaderWithZeroLengths) {
    const auto image = encode_wav({});
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->size(), 44u);
    EXPECT_EQ(u32_at(*image, 4), 36u);
    EXPECT_EQ(u32_at(*image, 40), 0u);
}

TEST(WavImage, SamplesAreClampedTruncatedAndNanBecomesZero) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {0.0f, 0},
        {1.0f, 32767},
        {-1.0f, -32767},
        {1.5f, 32767},
        {-1.5f, -32767},
        {-32768.0f / 32767.0f, -32767},  // a 16-bit -32768 as the capture callback stores it
        {inf, 32767},
        {-inf, -32767},
        {std::nanf(""), 0},
        {-std::nanf(""), 0},
        {0.99999f, 32766},   // truncation toward zero, not rounding
        {-0.99999f, -32766},
        {1.0f / 32767.0f * 0.999f, 0},
    };
    std::vector<float> in;
    for (const Case& c : cases) in.push_back(c.in);
    const auto image = encode_wav(in);
    ASSERT_TRUE(image.has_value());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(sample_to_pcm16(cases[i].in), cases[i].out) << "case " << i;
        EXPECT_EQ(pcm_at(*image, i), cases[i].out) << "case " << i;
    }
}

TEST(Resample, LengthsAndValues) {
    struct Case {
        std::uint32_t from_rate;
        std::size_t in_len;
        std::size_t out_len;
    };
    const Case cases[] = {
        {48000, 48000, 16000},
        {44100, 10, 3},      // truncate(10 x 16000 / 44100)
        {44100, 44100, 16000},
        {8000, 5, 10},
        {16000, 7, 7},
        {0, 7, 7},
        {48000, 2, 0},       // less than one output sample
        {48000, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<float> in(c.in_len);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 100.0f;
        const auto out = resample_linear(in, c.from_rate);
        EXPECT_EQ(out.size(), c.out_len) << c.from_rate << " Hz x " << c.in_len;
        if (c.from_rate == 16000 || c.from_rate == 0) {
            EXPECT_EQ(out, in);
        }
    }
}

TEST(Resample, InterpolatesBetweenNeighboursAndRepeatsTheLastSample) {
    // Up-sampling 8 kHz by two: every second output sample lies half-way between two inputs; the last output's
    // right neighbour is past the end, so the last input repeats.
    const std::vector<float> in = {0.0f, 1.0f, -1.0f};
    EXPECT_EQ(resample_linear(in, 8000), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f, -1.0f, -1.0f}));
    // Down-sampling 48 kHz by three picks every third input exactly.
    std::vector<float> ramp(9);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    EXPECT_EQ(resample_linear(ramp, 48000), (std::vector<float>{0.0f, 3.0f, 6.0f}));
    // 32 kHz -> 16 kHz: positions 0, 2, 4.
    EXPECT_EQ(resample_linear(std::vector<float>{1, 2, 3, 4, 5}, 32000), (std::vector<float>{1, 3}));
    // 12 kHz -> 16 kHz: position 0.75 interpolates 3/4 of the way.
    const auto up = resample_linear(std::vector<float>{0.0f, 4.0f, 8.0f}, 12000);
    ASSERT_EQ(up.size(), 4u);
    EXPECT_FLOAT_EQ(up[1], 3.0f);
    EXPECT_FLOAT_EQ(up[2], 6.0f);
    EXPECT_FLOAT_EQ(up[3], 8.0f);
}

TEST(CaptureBuffer, LevelAndDownMix) {
    struct Case {
        const char* name;
        std::vector<float> values;
        unsigned channels;
        std::uint32_t level;
        std::vector<float> mono;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {"stereo", {0.5f, 0.1f, 0.2f, 0.2f}, 2, 291, {0.3f, 0.2f}},
        {"mono", {0.5f, -0.5f}, 1, 500, {0.5f, -0.5f}},
        {"full scale", {1.0f, -1.0f, 1.0f, -1.0f}, 2, 1000, {0.0f, 0.0f}},
        {"short trailing group still divided by channels", {0.6f, 0.6f, 0.6f}, 2, 600, {0.6f, 0.3f}},
        {"three channels", {0.3f, 0.3f, 0.3f}, 3, 300, {0.3f}},
        {"empty buffer", {}, 2, 0, {}},
        {"silence", {0.0f, 0.0f}, 1, 0, {0.0f, 0.0f}},
        {"NaN gives level 0", {nan, 0.0f}, 2, 0, {nan}},
        {"huge values saturate", {1e30f, 1e30f}, 1, 4294967295u, {1e30f, 1e30f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(buffer_level(std::span<const float>(c.values)), c.level);
        std::vector<float> mono = {9.0f};  // appended to, never replaced
        append_downmixed(std::span<const float>(c.values), c.channels, mono);
        ASSERT_EQ(mono.size(), c.mono.size() + 1);
        EXPECT_EQ(mono[0], 9.0f);
        for (std::size_t i = 0; i < c.mono.size(); ++i) {
            if (std::isnan(c.mono[i])) {
                EXPECT_TRUE(std::isnan(mono[i + 1]));
            } else {
                EXPECT_FLOAT_EQ(mono[i + 1], c.mono[i]) << "sample " << i;
            }
        }
    }
}

TEST(CaptureBuffer, SixteenBitValuesAreDividedBy32767) {
    const std::vector<std::int16_t> values = {-32768, 32767, 16384, 0};
    std::vector<float> mono;
    append_downmixed(std::span<const std::int16_t>(values), 1, mono);
    ASSERT_EQ(mono.size(), 4u);
    EXPECT_EQ(mono[0], -32768.0f / 32767.0f);
    EXPECT_LT(mono[0], -1.0f);
    EXPECT_EQ(mono[1], 1.0f);
    EXPECT_EQ(mono[2], 16384.0f / 32767.0f);
    // The level uses the same conversion: sqrt((1.0000305^2 + 1 + 0.25 + 0) / 4) x 1000.
    EXPECT_EQ(buffer_level(std::span<const std::int16_t>(values)), 750u);
    std::vector<float> stereo;
    append_downmixed(std::span<const std::int16_t>(values), 2, stereo);
    EXPECT_EQ(stereo.size(), 2u);
}

}  // namespace
}  // namespace tarnwick::audio
