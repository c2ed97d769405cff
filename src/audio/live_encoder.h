// Keeps an Ogg Opus copy of a recording up to date while it is captured. The capture callback (real-time audio
// thread) only appends samples to the recording; a worker thread of this encoder wakes every period, copies what was
// added since its last turn and encodes it. Encoding, which allocates and can take a while, thus never runs in the
// callback, and at release only the last moments remain to encode.
// Owned by one thread (the core-engine thread); destroying it stops and joins the worker.
#pragma once

#include "audio/ogg_opus_encoder.h"
#include "runtime/error.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace tarnwick::audio {

class LiveOpusEncoder {
public:
    // Copies the recording's samples from index `from` to its end (empty when it is shorter); called on the worker
    // thread, so it must take the recording's lock itself.
    using ReadSince = std::function<std::vector<float>(std::size_t from)>;

    static constexpr std::chrono::milliseconds DEFAULT_PERIOD{200};
    // The worker thread's name, as the system's thread list shows it.
    static constexpr const char* WORKER_THREAD_NAME = "tarnwick-opus";

    LiveOpusEncoder(std::uint32_t rate_hz, ReadSince read, std::chrono::milliseconds period = DEFAULT_PERIOD);
    ~LiveOpusEncoder();
    LiveOpusEncoder(const LiveOpusEncoder&) = delete;
    LiveOpusEncoder& operator=(const LiveOpusEncoder&) = delete;

    // Stops the worker, encodes the part of `recording` (the whole recording, as taken out at the stop) it had not
    // reached and closes the stream. An encoder error met on the way comes back here.
    runtime::Result<EncodedClip> finish(std::span<const float> recording);

    // Samples encoded so far (tests watch the worker's progress).
    std::size_t samples_encoded() const { return encoded_.load(); }
    // Workers alive in the process: a cancelled or finished recording leaves none behind.
    static int running_workers();

private:
    void run();
    void stop_worker();

    std::uint32_t rate_hz_;
    ReadSince read_;
    std::chrono::milliseconds period_;
    std::optional<OggOpusEncoder> encoder_;
    std::optional<runtime::Error> error_;  // the first encoder error; the worker stops encoding after it
    std::atomic<std::size_t> encoded_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace tarnwick::audio
