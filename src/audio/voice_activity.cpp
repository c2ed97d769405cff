#include "audio/voice_activity.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string_view>

namespace tarnwick::audio {

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kFrameSamples = 320;  // 20 ms at 16 kHz
constexpr std::size_t kMinVoicedFrames = 5;
// A frame is voiced when it stands this far above the floor (about 12 dB) ...
constexpr double kAboveFloor = 4.0;
// ... and above this level whatever the floor (about -60 dBFS: below it nothing is audible speech).
constexpr double kAbsoluteMinimum = 0.001;
// A floor this loud is the voice itself (a clip spoken from end to end leaves no quiet frames to measure).
constexpr double kLoudFloor = 0.05;

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0.0;
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

}  // namespace

bool VoiceActivity::has_speech() const { return voiced_frames >= kMinVoicedFrames; }

bool VoiceActivity::mostly_silent() const { return voiced_frames * 5 < frames; }

VoiceActivity measure_voice_activity(const std::vector<std::uint8_t>& wav) {
    VoiceActivity activity;
    if (wav.size() <= kHeaderBytes) return activity;
    const std::size_t samples = (wav.size() - kHeaderBytes) / 2;
    std::vector<double> levels;
    levels.reserve(samples / kFrameSamples + 1);
    for (std::size_t start = 0; start + kFrameSamples <= samples; start += kFrameSamples) {
        double sum = 0.0;
        for (std::size_t i = start; i < start + kFrameSamples; ++i) {
            const std::size_t at = kHeaderBytes + 2 * i;
            const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(wav[at]) |
                                                         static_cast<std::uint16_t>(wav[at + 1] << 8));
            const double x = static_cast<double>(value) / 32768.0;
            sum += x * x;
        }
        levels.push_back(std::sqrt(sum / kFrameSamples));
    }
    activity.frames = levels.size();
    // The floor is what the quietest tenth of the clip holds: the room and the microphone's own noise.
    activity.noise_floor = percentile(levels, 0.1);
    const double threshold = activity.noise_floor >= kLoudFloor
                                 ? 0.0
                                 : std::max(activity.noise_floor * kAboveFloor, kAbsoluteMinimum);
    activity.voiced_frames = static_cast<std::size_t>(
        std::count_if(levels.begin(), levels.end(), [&](double level) { return level > threshold; }));
    return activity;
}

bool is_phantom_phrase(const std::string& text) {
    std::string folded;
    for (unsigned char c : text) {
        if (std::isalnum(c)) folded.push_back(static_cast<char>(std::tolower(c)));
    }
    static constexpr std::array<std::string_view, 10> kPhantoms = {
        "thankyou",   "thankyouverymuch", "thanksforwatching", "thankyouforwatching", "you",
        "blankaudio", "silence",          "music",             "pleasesubscribe",     "subtitlesbytheamaraorgcommunity"};
    return std::find(kPhantoms.begin(), kPhantoms.end(), folded) != kPhantoms.end() || folded.empty();
}

}  // namespace tarnwick::audio
