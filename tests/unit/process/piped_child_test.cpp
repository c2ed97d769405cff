// A long-lived child spoken to line by line over real pipes: replies, the end of its output, a deadline, a child that
// has gone away, and killing it.
#include "process/piped_child.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

namespace tarnwick::process {
namespace {

using namespace std::chrono_literals;

Deadline soon() {
    return std::chrono::steady_clock::now() + 10s;
}

PipedChild start(const std::string& script) {
    auto child = PipedChild::spawn({.program = "sh", .arguments = {"-c", script}}, "worker");
    EXPECT_TRUE(child) << child.error().error.message();
    return child ? std::move(*child) : PipedChild();
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(PipedChild, AnswersLineByLineAndAFinalLineNeedsNoLineFeed) {
    // Two replies in one write, then a last one without "\n" once the input ends.
    auto child = start("read a; printf '%s-1\\n%s-2\\n' \"$a\" \"$a\"; read b; printf 'last %s' \"$b\"");
    ASSERT_TRUE(child.write_all("one\n"));
    EXPECT_EQ(child.read_line(soon()).value_or("?"), "one-1");
    EXPECT_EQ(child.read_line(soon()).value_or("?"), "one-2");
    ASSERT_TRUE(child.write_all("two\n"));
    EXPECT_EQ(child.read_line(soon()).value_or("?"), "last two");
    auto after_end = child.read_line(soon());
    ASSERT_FALSE(after_end);
    EXPECT_EQ(after_end.error().message(), "read from worker: end of output");
    EXPECT_FALSE(is_timeout(after_end.error()));
    child.kill_and_reap();
}

TEST(PipedChild, AnOverdueReplyTimesOutAndKillingLeavesNoZombie) {
    auto child = start("exec sleep 30");
    const pid_t pid = child.pid();
    auto line = child.read_line(std::chrono::steady_clock::now() + 200ms);
    ASSERT_FALSE(line);
    EXPECT_TRUE(is_timeout(line.error()));
    child.kill_and_reap();
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(child.pid(), -1);
    auto closed = child.read_line(soon());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "read from worker: Bad file descriptor");
}

TEST(PipedChild, WritingToAChildThatHasEndedIsAnErrorNotASignal) {
    auto child = start("exit 0");
    ASSERT_FALSE(child.read_line(soon()));  // its output ended: it has gone
    // Large enough that the write cannot complete into the pipe before the closed reader is noticed.
    auto written = child.write_all(std::string(1 << 20, 'x'));
    ASSERT_FALSE(written) << "a SIGPIPE would have ended this test program";
    EXPECT_EQ(written.error().message(), "write to worker: Broken pipe");
    child.kill_and_reap();
}

TEST(PipedChild, AStartFailureNamesTheStageAndTheProgram) {
    auto child = PipedChild::spawn({.program = "/nonexistent/worker"}, "worker");
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().stage, LaunchError::Stage::start);
    EXPECT_EQ(child.error().error.message(), "cannot start /nonexistent/worker: No such file or directory");
}

TEST(PipedChild, MovingHandsOverTheChildAndItsReadAhead) {
    auto child = start("printf 'a\\nb\\n'; exec sleep 30");
    EXPECT_EQ(child.read_line(soon()).value_or("?"), "a");  // "b" is now read ahead in the buffer
    PipedChild moved = std::move(child);
    EXPECT_EQ(child.pid(), -1);
    EXPECT_EQ(moved.read_line(soon()).value_or("?"), "b");
    const pid_t pid = moved.pid();
    moved.kill_and_reap();
    EXPECT_TRUE(gone(pid));
}

}  // namespace
}  // namespace tarnwick::process
