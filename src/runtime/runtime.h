// The core-engine runtime: one asio::io_context run by one thread, C++20 coroutine tasks that can be aborted, and a
// pool for blocking work whose results resume the awaiting task on its own executor.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick::runtime {

using Executor = asio::any_io_executor;
template <typename T = void>
using Task = asio::awaitable<T>;

// True when an exception_ptr holds the abort of a task (asio's operation_aborted), which is no panic.
bool is_abort(const std::exception_ptr& error);

// Whether a context still takes work. Threads other than the context's own (the blocking pool, an aborting
// thread) post back to it only through its gate: once the context starts shutting down the gate closes, and a
// late result is dropped where it was made instead of being queued into a context that is going away.
struct ContextGate {
    std::mutex mutex;
    bool open = true;
};

// The gate of the context behind `executor` (created with the context's first use, closed by its shutdown).
std::shared_ptr<ContextGate> gate_of(const Executor& executor);

// Posts `handler` to `executor` if its context is still open; false (and the handler dropped here) otherwise.
template <typename Handler>
bool post_if_open(ContextGate& gate, const Executor& executor, Handler&& handler) {
    std::lock_guard lock(gate.mutex);
    if (!gate.open) return false;
    asio::post(executor, std::forward<Handler>(handler));
    return true;
}

// Handle of a spawned task. abort() may be called from any thread; the task stops at its next suspension point and
// nothing after that point runs. Dropping the handle does not abort the task (it is detached).
class TaskHandle {
public:
    TaskHandle() = default;
    void abort() const;
    // True once the task has ended (normally, by abort or by an exception).
    bool finished() const;

private:
    friend struct SpawnAccess;
    struct State {
        Executor executor;
        std::shared_ptr<ContextGate> gate;
        asio::cancellation_signal signal;
        std::atomic<bool> finished{false};
        std::atomic<bool> abort_requested{false};
    };
    std::shared_ptr<State> state_;
};

struct SpawnAccess;

// Starts `task` on `executor`. An exception escaping it is logged as a panic naming `name` and ends only this task.
TaskHandle spawn(const Executor& executor, Task<void> task, std::string name = "task");

// Suspends the calling task for `duration` (abortable).
Task<void> sleep(std::chrono::steady_clock::duration duration);

// The process-wide pool for blocking work (libcurl transfers, child-process pipes, file hashing); created on
// first use. Sized for a few long waits (a worker reply, a download) at once.
asio::thread_pool& blocking_pool();

namespace detail {
template <typename T>
using Boxed = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename Fn>
Boxed<std::invoke_result_t<Fn>> call_boxed(Fn& fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
        fn();
        return std::monostate{};
    } else {
        return fn();
    }
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the calling task on its own executor with the result. An abort of the
// calling task stops the wait at once (fn still runs to its end on the pool; its result is dropped). An exception
// thrown by fn is rethrown in the caller.
// A closure that owns anything (strings, shared pointers, paths) must be a named variable passed with std::move:
// g++ 12 destroys a temporary closure written inside the co_await expression twice.
template <typename Fn>
Task<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
    using R = std::invoke_result_t<Fn>;
    using Boxed = detail::Boxed<R>;
    auto executor = co_await asio::this_coro::executor;

    struct Shared {
        std::optional<Boxed> value;
        std::exception_ptr error;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    // Completion is signalled by cancelling a timer that waits "forever"; the timer lives on the caller's executor so
    // the wake-up and the abort are both handled there. Only this frame owns the timer: the completion reaches it
    // through a weak reference, so a completion still queued when the context is torn down (or dropped on the pool
    // because the context has already closed) never destroys a timer, and a completion arriving after an abort finds
    // none to wake.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    auto gate = gate_of(executor);
    asio::post(blocking_pool(), [fn = std::move(fn), shared, waker = std::weak_ptr(timer), executor, gate]() mutable {
        std::optional<Boxed> value;
        std::exception_ptr error;
        try {
            value.emplace(detail::call_boxed(fn));
        } catch (...) {
            error = std::current_exception();
        }
        post_if_open(*gate, executor, [shared, waker = std::move(waker), value = std::move(value), error]() mutable {
            auto timer = waker.lock();
            if (!timer) return;  // the waiting task was aborted: the result is dropped
            shared->value = std::move(value);
            shared->error = error;
            shared->done = true;
            timer->cancel();
        });
    });
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!shared->done) throw std::system_error(asio::error::operation_aborted);
    if (shared->error) std::rethrow_exception(shared->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*shared->value);
}

// Runs the io_context on the calling thread until it has no more work (the core-engine thread's loop).
void run_core(asio::io_context& context);

}  // namespace tarnwick::runtime
