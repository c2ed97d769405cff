#include "audio/live_encoder.h"

#include <pthread.h>

#include <type_traits>

namespace tarnwick::audio {
namespace {

std::atomic<int> g_running_workers{0};

// Names the calling thread, so that the worker can be told apart in a process's thread list. The naming call takes
// the thread on some systems and names only the caller on others: the form that compiles is the one used.
template <typename SetName>
void name_this_thread(SetName set_name, const char* name) {
    if constexpr (std::is_invocable_v<SetName, pthread_t, const char*>) {
        set_name(pthread_self(), name);
    } else {
        set_name(name);
    }
}

}  // namespace

LiveOpusEncoder::LiveOpusEncoder(std::uint32_t rate_hz, ReadSince read, std::chrono::milliseconds period)
    : rate_hz_(rate_hz), read_(std::move(read)), period_(period) {
    auto encoder = OggOpusEncoder::create(rate_hz_);
    if (!encoder) {
        error_ = encoder.error();
        return;  // no worker: finish() reports the error
    }
    encoder_.emplace(std::move(*encoder));
    ++g_running_workers;
    worker_ = std::thread([this] {
        name_this_thread(&pthread_setname_np, WORKER_THREAD_NAME);
        run();
        --g_running_workers;
    });
}

LiveOpusEncoder::~LiveOpusEncoder() { stop_worker(); }

int LiveOpusEncoder::running_workers() { return g_running_workers.load(); }

void LiveOpusEncoder::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, period_, [this] { return stopping_; });
        if (stopping_ || error_) break;
        lock.unlock();
        // The encoder and the error are the worker's alone until stop_worker() has joined it.
        const std::vector<float> fresh = read_(encoded_.load());
        if (!fresh.empty()) {
            if (auto written = encoder_->write(fresh); !written) {
                error_ = written.error();
            } else {
                encoded_ += fresh.size();
            }
        }
        lock.lock();
    }
}

void LiveOpusEncoder::stop_worker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

runtime::Result<EncodedClip> LiveOpusEncoder::finish(std::span<const float> recording) {
    stop_worker();
    if (error_) return runtime::fail(*error_);
    if (!encoder_) return runtime::fail("The Opus encoder is already finished");
    const std::size_t done = encoded_.load();
    if (done < recording.size()) {
        if (auto written = encoder_->write(recording.subspan(done)); !written) return runtime::fail(written.error());
        encoded_ = recording.size();
    }
    auto stream = std::move(*encoder_).finish();
    encoder_.reset();
    return stream;
}

}  // namespace tarnwick::audio
