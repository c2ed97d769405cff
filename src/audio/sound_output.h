// Playing the cues: the output device behind an interface (PortAudio implements it, portaudio_host.h; unit tests use a
// fake), the guard that keeps a cue out of the recording, and the player that plays cues on a thread of its own.
#pragma once

#include "audio/sound_cues.h"
#include "runtime/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace tarnwick::audio {

// The default output device. Blocking; called on the cue player's thread only.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    // Opens the default output device at its own rate, plays pcm_at(rate) (mono floats) and returns once the sound
    // has been played out, or with why it could not be.
    virtual runtime::Status play(const std::function<std::span<const float>(std::uint32_t rate_hz)>& pcm_at) = 0;
};

// How long after a cue has been played out the microphone may still hear it: the sound server's output and input
// buffers (tens of milliseconds each) and a room's echo.
inline constexpr std::chrono::milliseconds CUE_GUARD_TAIL{150};

// The span during which a cue may be heard by the microphone: from the moment a cue is asked for until a tail after
// it has been played out (the output's and the input's buffering, and the room's echo). The recording engine writes
// silence in place of what it captures then. Any thread.
class PlaybackGuard {
public:
    explicit PlaybackGuard(std::chrono::milliseconds tail) : tail_(tail) {}
    // A cue was asked for: the microphone is muted from now.
    void begin() { playing_.fetch_add(1); }
    // That cue has been played out (or failed to play): the microphone stays muted for the tail after `at`.
    void end(std::chrono::steady_clock::time_point at);
    bool muted(std::chrono::steady_clock::time_point now) const;

private:
    const std::chrono::milliseconds tail_;
    std::atomic<int> playing_{0};
    std::atomic<std::int64_t> quiet_from_ns_{0};
};

// Plays cues one after another on its own thread, so that neither the key thread, nor the engine's thread, nor the
// capture callback ever waits for the sound device. Each cue is rendered once per output rate. A failure to play
// is logged once (until a cue plays again) and never reaches the caller. Requests beyond a short queue are dropped:
// a late cue would only confuse.
class CuePlayer {
public:
    CuePlayer(std::shared_ptr<SoundOutput> output, std::shared_ptr<PlaybackGuard> guard);
    ~CuePlayer();
    CuePlayer(const CuePlayer&) = delete;
    CuePlayer& operator=(const CuePlayer&) = delete;

    // Queues `cue`; returns at once. Any thread.
    void play(SoundCue cue);
    // Waits until every queued cue has been played or has failed (tests, shutdown).
    void wait_idle();

    static constexpr std::size_t MAX_QUEUED = 2;

private:
    void run();
    std::span<const float> pcm(SoundCue cue, std::uint32_t rate_hz);

    std::shared_ptr<SoundOutput> output_;
    std::shared_ptr<PlaybackGuard> guard_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<SoundCue> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    bool failure_logged_ = false;
    std::map<std::pair<SoundCue, std::uint32_t>, std::vector<float>> rendered_;  // player thread only
    std::thread thread_;
};

}  // namespace tarnwick::audio
