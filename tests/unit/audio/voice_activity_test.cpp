#include "audio/voice_activity.h"
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

namespace tarnwick::audio {
namespace {

std::vector<std::uint8_t> wav_of(const std::vector<float>& samples) { return encode_wav(samples).value(); }

std::vector<float> noise(std::size_t count, double rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0.0, rms);
    std::vector<float> out(count);
    for (float& x : out) x = static_cast<float>(gauss(rng));
    return out;
}

std::vector<std::uint8_t> fixture(const char* name) {
    std::ifstream in(std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/speech/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VoiceActivity, SilenceAndSteadyNoiseAreNotSpeech) {
    const std::vector<std::pair<const char*, std::vector<float>>> cases = {
        {"digital silence", std::vector<float>(32000, 0.0f)},
        {"microphone hiss", noise(32000, 0.001, 1)},
        {"a noisy room", noise(32000, 0.03, 2)},
        {"mains hum", [] {
             std::vector<float> hum(32000);
             for (std::size_t i = 0; i < hum.size(); ++i) hum[i] = 0.02f * std::sin(2 * 3.14159f * 50 * i / 16000.0f);
             return hum;
         }()},
        {"one click", [] {
             std::vector<float> click(32000, 0.0f);
             for (std::size_t i = 16000; i < 16040; ++i) click[i] = 0.9f;
             return click;
         }()},
        {"too short to hold anything", std::vector<float>(100, 0.5f)},
    };
    for (const auto& [name, samples] : cases) {
        EXPECT_FALSE(measure_voice_activity(wav_of(samples)).has_speech()) << name;
    }
    EXPECT_FALSE(measure_voice_activity({}).has_speech());
}

TEST(VoiceActivity, AQuietSpeakerInAQuietRoomIsHeard) {
    // Synthetic speech peaking near -30 dBFS over a -66 dBFS room, half a second of room either side.
    const std::vector<std::uint8_t> quiet = fixture("quiet_speech_16k.wav");
    ASSERT_GT(quiet.size(), 44u * 100);
    const VoiceActivity activity = measure_voice_activity(quiet);
    EXPECT_TRUE(activity.has_speech());
    EXPECT_FALSE(activity.mostly_silent());
}

TEST(VoiceActivity, AShortWordInALongPauseIsSpeechButMostlySilence) {
    std::vector<float> samples = noise(16000 * 4, 0.0005, 3);
    for (std::size_t i = 16000; i < 16000 + 4000; ++i) samples[i] += 0.1f * std::sin(2 * 3.14159f * 220 * i / 16000.0f);
    const VoiceActivity activity = measure_voice_activity(wav_of(samples));
    EXPECT_TRUE(activity.has_speech());
    EXPECT_TRUE(activity.mostly_silent());
}

TEST(PhantomPhrases, KnownInventionsOnly) {
    for (const char* text : {"Thank you.", "thanks for watching!", " you", "[BLANK_AUDIO]", "Thank you very much."}) {
        EXPECT_TRUE(is_phantom_phrase(text)) << text;
    }
    for (const char* text : {"Thank you for the report.", "young", "Send it to you", "Okay."}) {
        EXPECT_FALSE(is_phantom_phrase(text)) << text;
    }
}

}  // namespace
}  // namespace tarnwick::audio
