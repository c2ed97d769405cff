// Channels between threads and tasks.
//  - Unbounded multi-producer, single-consumer channel: send never blocks and may be called from any thread;
//    recv() is awaited by one task and yields nullopt once every sender is gone and the queue is empty.
//  - Broadcast channel of text messages: a ring of `capacity` messages shared by all receivers; the oldest message is
//    overwritten, and a receiver that fell behind gets a Lagged error on its next recv, then goes on from the oldest
//    message still held.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarnwick::runtime {

namespace detail {
// Wakes one waiting task: the task waits on a timer that never expires, the waker cancels it on the task's executor.
// A wake that arrives while nobody waits is remembered, so the next wait returns at once; callers re-check their
// condition after every wait, which makes a spurious wake harmless.
class Waiter {
public:
    asio::awaitable<void> wait() {
        auto executor = co_await asio::this_coro::executor;
        {
            std::lock_guard lock(mutex_);
            if (pending_) {
                pending_ = false;
                co_return;
            }
            if (!timer_) timer_.emplace(executor, asio::steady_timer::time_point::max());
            timer_->expires_at(asio::steady_timer::time_point::max());
            executor_ = executor;
        }
        std::error_code ec;
        co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        {
            std::lock_guard lock(mutex_);
            pending_ = false;
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
    }
    void wake(const std::shared_ptr<Waiter>& self) {
        std::lock_guard lock(mutex_);
        pending_ = true;
        if (!executor_) return;
        asio::post(*executor_, [weak = std::weak_ptr<Waiter>(self)] {
            if (auto me = weak.lock()) {
                if (me->timer_) me->timer_->cancel();
            }
        });
    }

private:
    std::mutex mutex_;
    bool pending_ = false;
    std::optional<asio::steady_timer> timer_;
    std::optional<asio::any_io_executor> executor_;
};
}  // namespace detail

template <typename T>
class UnboundedReceiver;
template <typename T>
class UnboundedSender;

template <typename T>
struct UnboundedState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::shared_ptr<detail::Waiter> waiter = std::make_shared<detail::Waiter>();
};

template <typename T>
class UnboundedSender {
public:
    UnboundedSender() = default;
    explicit UnboundedSender(std::shared_ptr<UnboundedState<T>> state) : state_(std::move(state)) { attach(); }
    UnboundedSender(const UnboundedSender& other) : state_(other.state_) { attach(); }
    UnboundedSender(UnboundedSender&& other) noexcept : state_(std::move(other.state_)) {}
    UnboundedSender& operator=(UnboundedSender other) {
        std::swap(state_, other.state_);
        return *this;
    }
    ~UnboundedSender() { detach(); }

    // Queues `value`; false when the receiver is gone (the value is dropped). Never blocks.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->waiter->wake(state_->waiter);
        return true;
    }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->waiter->wake(state_->waiter);
        state_.reset();
    }
    std::shared_ptr<UnboundedState<T>> state_;
};

template <typename T>
class UnboundedReceiver {
public:
    UnboundedReceiver() = default;
    explicit UnboundedReceiver(std::shared_ptr<UnboundedState<T>> state) : state_(std::move(state)) {}
    UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
    UnboundedReceiver& operator=(UnboundedReceiver&&) noexcept = default;
    ~UnboundedReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    // Next value, or nullopt once every sender is gone and nothing is queued. Abortable.
    asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->queue.empty()) {
                    T value = std::move(state_->queue.front());
                    state_->queue.pop_front();
                    co_return value;
                }
                if (state_->senders == 0) co_return std::nullopt;
            }
            co_await state_->waiter->wait();
        }
    }

    // Non-waiting variant: a queued value or nullopt.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

private:
    std::shared_ptr<UnboundedState<T>> state_;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> make_unbounded_channel() {
    auto state = std::make_shared<UnboundedState<T>>();
    return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

// ---- broadcast ----

enum class BroadcastErrorKind { Lagged, Closed };
struct BroadcastError {
    BroadcastErrorKind kind;
    std::uint64_t skipped = 0;  // messages lost, for Lagged
};

struct BroadcastState;
class BroadcastReceiver;

class BroadcastSender {
public:
    BroadcastSender() = default;
    explicit BroadcastSender(std::shared_ptr<BroadcastState> state);
    BroadcastSender(const BroadcastSender& other);
    BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
    BroadcastSender& operator=(BroadcastSender other);
    ~BroadcastSender();

    // Publishes `message` to every receiver; returns how many receivers exist (0: nobody listens, the message is
    // dropped). Never blocks; callable from any thread.
    std::size_t send(std::string message) const;
    // A new receiver that sees messages sent from now on.
    BroadcastReceiver subscribe() const;

private:
    std::shared_ptr<BroadcastState> state_;
};

class BroadcastReceiver {
public:
    BroadcastReceiver() = default;
    BroadcastReceiver(std::shared_ptr<BroadcastState> state, std::uint64_t next);
    BroadcastReceiver(BroadcastReceiver&& other) noexcept;
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept;
    ~BroadcastReceiver();

    // The next message; Lagged when messages were overwritten before this receiver read them (the following recv
    // returns the oldest message still held); Closed when every sender is gone and everything was read. Abortable.
    asio::awaitable<std::expected<std::string, BroadcastError>> recv();
    std::expected<std::string, BroadcastError> try_recv_now(bool& empty);

private:
    void release();
    std::shared_ptr<BroadcastState> state_;
    std::uint64_t next_ = 0;
    std::shared_ptr<detail::Waiter> waiter_;
};

std::pair<BroadcastSender, BroadcastReceiver> make_broadcast_channel(std::size_t capacity);

// ---- asynchronous mutex ----

// A mutex that suspends the awaiting task instead of blocking the thread; held across awaits (the offline worker
// slot). Waiters are served in arrival order; an aborted waiter leaves the queue.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->unlock();
        }

    private:
        AsyncMutex* owner_ = nullptr;
    };

    asio::awaitable<Guard> lock();

private:
    struct Ticket {
        std::shared_ptr<detail::Waiter> waiter = std::make_shared<detail::Waiter>();
        bool granted = false;
    };
    void unlock();
    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Ticket>> queue_;
};

}  // namespace tarnwick::runtime
