#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/files.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TaskAbort, NothingAfterTheSuspensionPointRuns) {
    asio::io_context io;
    std::vector<std::string> steps;
    auto body0 = [&]() -> Task<void> {
        steps.push_back("before");
        co_await sleep(10s);
        steps.push_back("after");
    };
    auto handle = spawn(io.get_executor(), body0());
    asio::post(io, [&] { handle.abort(); });
    io.run_for(2s);
    EXPECT_EQ(steps, std::vector<std::string>{"before"});
    EXPECT_TRUE(handle.finished());
}

TEST(TaskAbort, AbortFromAnotherThreadStopsAWaitOnTheBlockingPool) {
    asio::io_context io;
    std::atomic<bool> after{false};
    // Shared with the pool thread, which outlives the task's wait.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto pool_done = std::make_shared<std::atomic<bool>>(false);
    auto body1 = [&]() -> Task<void> {
        auto work = [release, pool_done] {
            while (!*release) std::this_thread::sleep_for(1ms);
            *pool_done = true;
        };
        co_await run_blocking(std::move(work));
        after = true;
    };
    auto handle = spawn(io.get_executor(), body1());
    std::thread aborter([&] {
        std::this_thread::sleep_for(5ms);
        handle.abort();
    });
    io.run_for(2s);
    aborter.join();
    EXPECT_FALSE(*pool_done);  // the wait ended while the blocking work still ran
    *release = true;
    while (!*pool_done) std::this_thread::sleep_for(1ms);
    io.restart();
    io.run_for(20ms);  // the late result is dropped
    EXPECT_FALSE(after);
    EXPECT_TRUE(handle.finished());
}

// A result that counts how many copies of it are alive.
struct Counted {
    explicit Counted(std::shared_ptr<std::atomic<int>> counter) : live(std::move(counter)) { ++*live; }
    Counted(const Counted& other) : live(other.live) { ++*live; }
    Counted(Counted&& other) noexcept : live(other.live) { ++*live; }
    Counted& operator=(const Counted&) = default;  // same counter: the number of live results is unchanged
    ~Counted() { --*live; }
    std::shared_ptr<std::atomic<int>> live;
};

// Waits on the pool for work that ends once `go` is raised. (A function, not a lambda: the coroutine frame keeps its
// parameters, whereas a lambda's captures die with the lambda object.)
Task<void> wait_for_counted_work(std::shared_ptr<std::atomic<bool>> go, std::shared_ptr<std::atomic<int>> live,
                                 std::shared_ptr<std::atomic<int>> works_posted,
                                 std::shared_ptr<std::atomic<int>> works_done) {
    ++*works_posted;
    auto work = [go, live, works_done] {
        while (!*go) std::this_thread::yield();
        Counted result(live);
        ++*works_done;
        return result;
    };
    co_await run_blocking(std::move(work));
}

// Blocking work ending, aborts from another thread and the context's destruction, all at once: a completion or an
// abort that arrives as the context goes must touch nothing of it (AddressSanitizer sees it), and every result is
// destroyed exactly once whether it was delivered, queued in the dying context or dropped at its closed gate.
TEST(TaskAbort, CompletionsAndAbortsRacingTheContextsTeardownTouchNothingFreed) {
    constexpr int kRounds = 300;
    constexpr int kTasks = 6;
    auto live = std::make_shared<std::atomic<int>>(0);
    auto works_posted = std::make_shared<std::atomic<int>>(0);  // tasks that reached the pool before their context went
    auto works_done = std::make_shared<std::atomic<int>>(0);
    for (int round = 0; round < kRounds; ++round) {
        auto io = std::make_unique<asio::io_context>();
        auto go = std::make_shared<std::atomic<bool>>(false);
        std::vector<TaskHandle> handles;
        for (int i = 0; i < kTasks; ++i) {
            handles.push_back(spawn(io->get_executor(), wait_for_counted_work(go, live, works_posted, works_done)));
        }
        std::thread runner([&io, round] { io->run_for(std::chrono::microseconds(50 * (round % 7))); });
        std::thread aborter([handles, round] {
            if (round % 3 == 0) std::this_thread::yield();
            for (const auto& handle : handles) handle.abort();
        });
        *go = true;
        runner.join();
        io.reset();  // while pool threads post their results and the aborter posts its signals
        aborter.join();
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (*works_done < *works_posted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(*works_done, *works_posted);
    EXPECT_GT(*works_posted, 0);
    // The last pool closure may still be unwinding: its result is gone within moments.
    while (*live != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(*live, 0);
}

TEST(TaskAbort, AbortAfterTheContextIsGoneIsANoOp) {
    TaskHandle handle;
    {
        asio::io_context io;
        auto body = []() -> Task<void> { co_await sleep(10s); };
        handle = spawn(io.get_executor(), body());
        io.run_for(1ms);
    }
    handle.abort();  // must not post into the destroyed context
    EXPECT_FALSE(handle.finished());  // destroyed, never completed: the handle cannot tell more
}

TEST(TaskPanic, AnExceptionEndsOnlyItsTask) {
    asio::io_context io;
    bool other_ran = false;
    auto body2 = []() -> Task<void> {
        co_await sleep(1ms);
        throw std::runtime_error("boom");
    };
    spawn(io.get_executor(), body2(), "failing task");
    auto body3 = [&]() -> Task<void> {
        co_await sleep(5ms);
        other_ran = true;
    };
    spawn(io.get_executor(), body3());
    io.run_for(2s);
    EXPECT_TRUE(other_ran);
}

TEST(RunBlocking, ReturnsValuesAndRethrows) {
    asio::io_context io;
    int value = 0;
    std::string error;
    auto body4 = [&]() -> Task<void> {
        value = co_await run_blocking([] { return 41 + 1; });
        try {
            co_await run_blocking([]() -> int { throw std::runtime_error("bad"); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    };
    spawn(io.get_executor(), body4());
    io.run_for(2s);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(error, "bad");
}

TEST(UnboundedChannel, SendNeverBlocksAndClosesWhenSendersGo) {
    asio::io_context io;
    auto [tx, rx] = make_unbounded_channel<int>();
    // 100000 sends from two threads with nobody receiving: none blocks.
    std::thread a([tx = tx] { for (int i = 0; i < 50000; ++i) tx.send(i); });
    std::thread b([tx = tx] { for (int i = 0; i < 50000; ++i) tx.send(i); });
    a.join();
    b.join();
    int received = 0;
    bool closed = false;
    auto body5 = [&, rx = std::move(rx)]() mutable -> Task<void> {
        for (;;) {
            auto v = co_await rx.recv();
            if (!v) {
                closed = true;
                co_return;
            }
            ++received;
        }
    };
    spawn(io.get_executor(), body5());
    io.run_for(50ms);
    EXPECT_EQ(received, 100000);
    EXPECT_FALSE(closed);
    { auto last = std::move(tx); }
    io.restart();
    io.run_for(1s);
    EXPECT_TRUE(closed);
}

TEST(UnboundedChannel, ReceiverWakesForASendFromAnotherThread) {
    asio::io_context io;
    auto [tx, rx] = make_unbounded_channel<std::string>();
    std::string got;
    auto body6 = [&, rx = std::move(rx)]() mutable -> Task<void> {
        auto v = co_await rx.recv();
        got = v.value_or("none");
        io.stop();
    };
    spawn(io.get_executor(), body6());
    std::thread sender([tx = tx] {
        std::this_thread::sleep_for(10ms);
        tx.send("Start");
    });
    io.run_for(2s);
    sender.join();
    EXPECT_EQ(got, "Start");
}

TEST(Broadcast, SlowReceiverLagsFastOneDoesNot) {
    asio::io_context io;
    auto [tx, first] = make_broadcast_channel(32);
    auto slow = tx.subscribe();
    for (int i = 0; i < 40; ++i) tx.send("m" + std::to_string(i));
    std::vector<std::string> got;
    std::optional<BroadcastError> error;
    auto body7 = [&]() -> Task<void> {
        auto r = co_await slow.recv();
        if (!r) error = r.error();
        for (int i = 0; i < 32; ++i) {
            auto m = co_await slow.recv();
            if (m) got.push_back(*m);
        }
    };
    spawn(io.get_executor(), body7());
    io.run_for(1s);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, BroadcastErrorKind::Lagged);
    EXPECT_EQ(error->skipped, 8u);
    ASSERT_EQ(got.size(), 32u);
    EXPECT_EQ(got.front(), "m8");  // the oldest still held
    EXPECT_EQ(got.back(), "m39");
}

TEST(Broadcast, SendWithoutReceiversIsDroppedAndClosedAfterSenders) {
    asio::io_context io;
    auto [tx, rx] = make_broadcast_channel(32);
    { auto dropped = std::move(rx); }
    EXPECT_EQ(tx.send("nobody"), 0u);
    auto late = tx.subscribe();
    EXPECT_EQ(tx.send("hello"), 1u);
    std::vector<std::string> seen;
    bool closed = false;
    auto body8 = [&]() -> Task<void> {
        for (;;) {
            auto m = co_await late.recv();
            if (!m) {
                closed = m.error().kind == BroadcastErrorKind::Closed;
                co_return;
            }
            seen.push_back(*m);
        }
    };
    spawn(io.get_executor(), body8());
    io.run_for(20ms);
    { auto gone = std::move(tx); }
    io.restart();
    io.run_for(1s);
    EXPECT_EQ(seen, std::vector<std::string>{"hello"});
    EXPECT_TRUE(closed);
}

TEST(AsyncMutexTest, SerialisesHoldersAcrossAwaitsAndSkipsAbortedWaiters) {
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> order;
    auto holder = [&](std::string name) -> Task<void> {
        auto guard = co_await mutex.lock();
        order.push_back(name + "+");
        co_await sleep(2ms);
        order.push_back(name + "-");
    };
    spawn(io.get_executor(), holder("a"));
    auto aborted = spawn(io.get_executor(), holder("b"));
    spawn(io.get_executor(), holder("c"));
    asio::post(io, [&] { aborted.abort(); });
    io.run_for(1s);
    EXPECT_EQ(order, (std::vector<std::string>{"a+", "a-", "c+", "c-"}));
}

TEST(Text, Utf8AndTrim) {
    EXPECT_TRUE(is_valid_utf8("مرحبا 👋"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));      // cut short
    EXPECT_EQ(utf8_lossy("a\xffz"), "a\uFFFDz");
    EXPECT_EQ(utf8_lossy("\xe2\x82z"), "\uFFFDz");  // one replacement for the truncated sequence
    EXPECT_EQ(trim_unicode("\u3000\u00a0 x y \u2029"), "x y");
    EXPECT_TRUE(is_blank(" \t\u2003"));
}

TEST(ExecutablePath, NamesThisProgram) {
    const auto path = current_executable_path();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), "unit_runtime");
}

TEST(OsErrorMessage, EveryFormTheMessagesUse) {
    struct Case {
        int error_number;
        OsErrorForm form;
        const char* expected;
    };
    const Case cases[] = {
        {ENOENT, {}, "No such file or directory"},
        {ENOENT, {.with_number = true}, "No such file or directory (os error 2)"},
        {EPIPE, {.what = "write to worker"}, "write to worker: Broken pipe"},
        {EACCES, {.what = "open", .with_number = true}, "open: Permission denied (os error 13)"},
    };
    for (const auto& c : cases) EXPECT_EQ(os_error_message(c.error_number, c.form), c.expected) << c.expected;
}

TEST(OsErrorMessage, FileFailuresCarryTheNumber) {
    // A folder that does not exist: the temporary file cannot be created beside the target.
    auto written = write_file_atomic("/nonexistent-tarnwick-folder/settings.json", "{}");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnwick::runtime
