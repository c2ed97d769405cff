#include "audio/sound_output.h"

#include "runtime/logging.h"

#include <utility>

namespace tarnwick::audio {

namespace {

std::int64_t to_ns(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

void PlaybackGuard::end(std::chrono::steady_clock::time_point at) {
    const std::int64_t quiet_from = to_ns(at + tail_);
    // Cues may end out of order with their tails: keep the latest.
    std::int64_t seen = quiet_from_ns_.load();
    while (seen < quiet_from && !quiet_from_ns_.compare_exchange_weak(seen, quiet_from)) {
    }
    playing_.fetch_sub(1);
}

bool PlaybackGuard::muted(std::chrono::steady_clock::time_point now) const {
    return playing_.load() > 0 || to_ns(now) < quiet_from_ns_.load();
}

CuePlayer::CuePlayer(std::shared_ptr<SoundOutput> output, std::shared_ptr<PlaybackGuard> guard)
    : output_(std::move(output)), guard_(std::move(guard)), thread_([this] { run(); }) {}

CuePlayer::~CuePlayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    // Cues never played still hold the guard: release it, or a recording after this would stay muted.
    for (std::size_t i = 0; i < queue_.size(); ++i) guard_->end(std::chrono::steady_clock::now());
}

void CuePlayer::play(SoundCue cue) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= MAX_QUEUED) return;
        // Muted before the cue is even queued: no captured sample may fall between the request and the sound.
        guard_->begin();
        queue_.push_back(cue);
    }
    changed_.notify_all();
}

void CuePlayer::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

std::span<const float> CuePlayer::pcm(SoundCue cue, std::uint32_t rate_hz) {
    auto [it, added] = rendered_.try_emplace({cue, rate_hz});
    if (added) it->second = render_cue(cue, rate_hz);
    return it->second;
}

void CuePlayer::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        const SoundCue cue = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        const runtime::Status played = output_->play([this, cue](std::uint32_t rate) { return pcm(cue, rate); });
        guard_->end(std::chrono::steady_clock::now());
        lock.lock();
        busy_ = false;
        if (!played && !failure_logged_) {
            failure_logged_ = true;
            runtime::logger("tarnwick_engine::audio")
                ->warn("🔈 Sounds cannot be played ({}); dictation goes on without them", played.error().debug());
        } else if (played) {
            failure_logged_ = false;
        }
        changed_.notify_all();
    }
}

}  // namespace tarnwick::audio
