#include "runtime/runtime.h"

#include "runtime/logging.h"

namespace tarnwick::runtime {

namespace {

// Closes a context's gate when the context shuts down: the first step of its destruction (or of an explicit
// shutdown), before any queued handler or service is destroyed.
class GateService : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit GateService(asio::execution_context& context)
        : asio::execution_context::service(context), gate(std::make_shared<ContextGate>()) {}

    void shutdown() override {
        std::lock_guard lock(gate->mutex);
        gate->open = false;
    }

    const std::shared_ptr<ContextGate> gate;
};

asio::execution_context::id GateService::id;

}  // namespace

std::shared_ptr<ContextGate> gate_of(const Executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<GateService>(context).gate;
}

struct SpawnAccess {
    static TaskHandle make(const Executor& executor) {
        TaskHandle handle;
        handle.state_ = std::make_shared<TaskHandle::State>();
        handle.state_->executor = executor;
        handle.state_->gate = gate_of(executor);
        return handle;
    }
    static std::shared_ptr<TaskHandle::State> state(const TaskHandle& handle) { return handle.state_; }
};

bool is_abort(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void TaskHandle::abort() const {
    if (!state_) return;
    if (state_->abort_requested.exchange(true)) return;
    // The signal is not thread-safe: emit it on the task's own executor (if that still runs: a context that has
    // shut down has already destroyed the task).
    post_if_open(*state_->gate, state_->executor, [state = state_] {
        if (!state->finished.load()) state->signal.emit(asio::cancellation_type::all);
    });
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(); }

TaskHandle spawn(const Executor& executor, Task<void> task, std::string name) {
    TaskHandle handle = SpawnAccess::make(executor);
    auto state = SpawnAccess::state(handle);
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(
                       state->signal.slot(), [state, name = std::move(name)](std::exception_ptr error) {
                           state->finished.store(true);
                           if (!error || is_abort(error)) return;
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               log_panic(e.what(), name);
                           } catch (...) {
                               log_panic("unknown exception", name);
                           }
                       }));
    return handle;
}

Task<void> sleep(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::thread_pool& blocking_pool() {
    static auto* pool = new asio::thread_pool(8);  // never destroyed: threads may still run at exit
    return *pool;
}

void run_core(asio::io_context& context) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            log_panic(e.what(), "core engine");
        } catch (...) {
            log_panic("unknown exception", "core engine");
        }
    }
}

}  // namespace tarnwick::runtime
