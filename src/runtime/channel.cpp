/*
 * A broadcast channel and a mutex for asio coroutines. Senders append messages to a shared ring of
 * bounded capacity, and each receiver keeps its own next sequence number into it. A receiver that
 * falls behind the ring gets Lagged with the count it missed; once the ring is drained and no
 * sender remains, it gets Closed. Sender and receiver counts live in the shared state. Each
 * receiver registers a waiter, which sends and the last sender's destruction wake. AsyncMutex
 * hands ownership to queued tickets in arrival order.
 */
#include "runtime/channel.h"

#include <algorithm>

namespace tarnwick::runtime {

// Message k of the ring has sequence first_seq + k. end_seq() is the number the next message sent
// will take.
struct BroadcastState {
    std::mutex mutex;
    std::size_t capacity = 0;
    std::deque<std::string> ring;     // the newest `capacity` messages
    std::uint64_t first_seq = 0;      // sequence number of ring.front()
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::vector<std::weak_ptr<detail::Waiter>> waiters;

    std::uint64_t end_seq() const { return first_seq + ring.size(); }
};

namespace {
// Waiters are collected under the mutex but woken after it is released, so a woken receiver can
// lock the state again. Expired entries, left behind by destroyed receivers, are pruned here.
void wake_all(BroadcastState& state) {
    std::vector<std::shared_ptr<detail::Waiter>> live;
    {
        std::lock_guard lock(state.mutex);
        std::erase_if(state.waiters, [](const auto& w) { return w.expired(); });
        for (auto& w : state.waiters) {
            if (auto s = w.lock()) live.push_back(std::move(s));
        }
    }
    for (auto& w : live) w->wake(w);
}
}  // namespace

BroadcastSender::BroadcastSender(std::shared_ptr<BroadcastState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

BroadcastSender::BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

// The parameter is a copy and has already been counted. After the swap, its destructor releases
// the state this object held before.
BroadcastSender& BroadcastSender::operator=(BroadcastSender other) {
    std::swap(state_, other.state_);
    return *this;
}

BroadcastSender::~BroadcastSender() {
    if (!state_) return;
    bool last = false;
    {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    // Wakes blocked recv() calls so they can return Closed.
    if (last) wake_all(*state_);
}

// With no receiver the message is dropped and 0 returned. On overflow the oldest message goes:
// with capacity 2, ring [a,b] and first_seq 5, sending c leaves [b,c] with first_seq 6, and a
// receiver still at 5 gets Lagged 1.
std::size_t BroadcastSender::send(std::string message) const {
    if (!state_) return 0;
    std::size_t receivers = 0;
    {
        std::lock_guard lock(state_->mutex);
        receivers = state_->receivers;
        if (receivers == 0) return 0;
        state_->ring.push_back(std::move(message));
        if (state_->ring.size() > state_->capacity) {
            state_->ring.pop_front();
            ++state_->first_seq;
        }
    }
    wake_all(*state_);
    return receivers;
}

// The new receiver starts at end_seq(), so it sees only messages sent after it subscribed.
BroadcastReceiver BroadcastSender::subscribe() const {
    std::uint64_t next = 0;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next = state_->end_seq();
    }
    return BroadcastReceiver(state_, next);
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<BroadcastState> state, std::uint64_t next)
    : state_(std::move(state)), next_(next), waiter_(std::make_shared<detail::Waiter>()) {
    std::lock_guard lock(state_->mutex);
    // Only a weak reference is kept; the receiver owns its waiter.
    state_->waiters.push_back(waiter_);
}

BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_), waiter_(std::move(other.waiter_)) {}

BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        next_ = other.next_;
        waiter_ = std::move(other.waiter_);
    }
    return *this;
}

BroadcastReceiver::~BroadcastReceiver() { release(); }

void BroadcastReceiver::release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    // While receivers exist the ring keeps what the slowest may still read; with none left nothing needs keeping.
    if (state_->receivers == 0) {
        // first_seq advances rather than resetting, so sequence numbers keep growing for later
        // subscribers.
        state_->first_seq += state_->ring.size();
        state_->ring.clear();
    }
    state_.reset();
}

// Lag is checked first, then waiting data, then closure. Both "nothing yet" and a real close
// return the Closed kind; `empty` is what tells them apart. After Lagged, next_ points at the
// oldest message still kept.
std::expected<std::string, BroadcastError> BroadcastReceiver::try_recv_now(bool& empty) {
    std::lock_guard lock(state_->mutex);
    empty = false;
    if (next_ < state_->first_seq) {
        const std::uint64_t skipped = state_->first_seq - next_;
        next_ = state_->first_seq;
        return std::unexpected(BroadcastError{BroadcastErrorKind::Lagged, skipped});
    }
    if (next_ < state_->end_seq()) {
        // Copied, because other receivers may still read it.
        std::string message = state_->ring[next_ - state_->first_seq];
        ++next_;
        return message;
    }
    if (state_->senders == 0) return std::unexpected(BroadcastError{BroadcastErrorKind::Closed, 0});
    empty = true;
    return std::unexpected(BroadcastError{BroadcastErrorKind::Closed, 0});
}

asio::awaitable<std::expected<std::string, BroadcastError>> BroadcastReceiver::recv() {
    for (;;) {
        bool empty = false;
        auto result = try_recv_now(empty);
        if (!empty) co_return result;
        // A wake may come from any send or from the last sender's destruction, so the state is
        // checked again after it.
        co_await waiter_->wait();
    }
}

std::pair<BroadcastSender, BroadcastReceiver> make_broadcast_channel(std::size_t capacity) {
    auto state = std::make_shared<BroadcastState>();
    // A capacity of 0 is raised to 1.
    state->capacity = std::max<std::size_t>(capacity, 1);
    BroadcastSender sender(state);
    BroadcastReceiver receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

// ---- AsyncMutex ----

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // An unlocked mutex is taken at once; otherwise a ticket joins the queue.
    std::shared_ptr<Ticket> ticket;
    {
        std::lock_guard lock(mutex_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        ticket = std::make_shared<Ticket>();
        queue_.push_back(ticket);
    }
    for (;;) {
        try {
            co_await ticket->waiter->wait();
        } catch (...) {
            // Aborted: leave the queue, or pass on a lock that was granted meanwhile.
            bool granted = false;
            {
                std::lock_guard lock(mutex_);
                granted = ticket->granted;
                if (!granted) std::erase(queue_, ticket);
            }
            // The lock had been handed over while the wait was being aborted; unlock passes it on,
            // so it is not held with no owner.
            if (granted) unlock();
            throw;
        }
        std::lock_guard lock(mutex_);
        // A wake without a grant waits again.
        if (ticket->granted) co_return Guard(this);
    }
}

void AsyncMutex::unlock() {
    std::shared_ptr<Ticket> next;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        next = queue_.front();
        queue_.pop_front();
        // locked_ stays true, so a new lock() call cannot overtake the queued ticket.
        next->granted = true;  // ownership passes straight to the next waiter; locked_ stays true
    }
    // The wake happens after the mutex is released, as in wake_all.
    next->waiter->wake(next->waiter);
}

}  // namespace tarnwick::runtime
