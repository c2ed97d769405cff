// Whole runs of real children (sh and friends): what they get on their standard streams and in their environment,
// what comes back, how failures are worded, and that a deadline ends the child without leaving a zombie.
#include "process/run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tarnwick::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Command shell(const std::string& script) {
    return {.program = "sh", .arguments = {"-c", script}};
}

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/tarnwick-process-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The contents of `file` once a child has written a whole line to it, or "" after about five seconds.
std::string await_line(const fs::path& file) {
    for (int i = 0; i < 2500; ++i) {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
        std::this_thread::sleep_for(2ms);
    }
    return {};
}

// True when `pid` is neither running nor a zombie (it was reaped).
bool reaped(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(RunCaptured, KeepsTheTwoOutputsApartAndGivesTheExitCode) {
    auto run = run_captured(shell("printf 'out'; printf 'err' >&2; exit 3"));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->stdout_text, "out");
    EXPECT_EQ(run->stderr_text, "err");
    EXPECT_EQ(run->exit_status, 3);
    EXPECT_FALSE(run->succeeded());
}

TEST(RunCaptured, ReadsBothOutputsWhileTheChildWritesMoreThanAPipeHolds) {
    // 1 MiB on each stream: a reader that drained one stream to its end first would wait forever on the other.
    auto run = run_captured(shell("head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero >&2"));
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->stdout_text, std::string(1 << 20, 'a'));
    EXPECT_EQ(run->stderr_text.size(), std::size_t{1} << 20);
    EXPECT_TRUE(run->succeeded());
}

TEST(RunCaptured, StandardInputIsEmptyAndASignalGivesMinusOne) {
    auto input = run_captured(shell("cat; echo end"));
    ASSERT_TRUE(input);
    EXPECT_EQ(input->stdout_text, "end\n");

    auto killed = run_captured(shell("kill -TERM $$"));
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->exit_status, -1);
    EXPECT_FALSE(killed->succeeded());
}

TEST(RunCaptured, TheEnvironmentIsTheGivenOneOrElseThisProcesssOwn) {
    ::setenv("TARNWICK_PROCESS_TEST", "inherited", 1);
    auto own = run_captured(shell("printf %s \"$TARNWICK_PROCESS_TEST\""));
    auto given = run_captured({.program = "/bin/sh",
                               .arguments = {"-c", "printf '%s|%s' \"$TARNWICK_PROCESS_TEST\" \"$ONLY\""},
                               .environment = std::vector<std::string>{"ONLY=this"}});
    auto merged =
        run_captured({.program = "sh",
                      .arguments = {"-c", "printf '%s|%s' \"$TARNWICK_PROCESS_TEST\" \"$ADDED\""},
                      .environment = merged_environment({{"TARNWICK_PROCESS_TEST", "replaced"}, {"ADDED", "added"}})});
    ::unsetenv("TARNWICK_PROCESS_TEST");
    ASSERT_TRUE(own && given && merged);
    EXPECT_EQ(own->stdout_text, "inherited");
    EXPECT_EQ(given->stdout_text, "|this");
    EXPECT_EQ(merged->stdout_text, "replaced|added");
}

TEST(RunCaptured, ADeadlineKillsAndReapsTheChild) {
    TempFolder folder;
    const fs::path pid_file = folder.path() / "pid";
    auto run = run_captured(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30"),
                            std::chrono::steady_clock::now() + 300ms);
    ASSERT_FALSE(run);
    EXPECT_TRUE(is_timeout(run.error()));
    EXPECT_EQ(run.error().message(), "no answer before the deadline (timed out)");
    const pid_t pid = std::stoi(await_line(pid_file));
    EXPECT_TRUE(reaped(pid)) << "the child outlived its deadline or was left a zombie";
}

TEST(RunFed, TheInputArrivesWholeAndABackgroundChildHoldingTheOutputsDoesNotHoldTheRun) {
    TempFolder folder;
    const fs::path copy = folder.path() / "copy";
    // Larger than a pipe holds, with a line break at the end that must survive; the shell leaves a sleeper behind
    // with the outputs, the way a clipboard server forks and keeps serving.
    const std::string input = std::string(200'000, 'x') + "مرحبا 👋\n";
    const auto started = std::chrono::steady_clock::now();
    auto run = run_fed(shell("cat > '" + copy.string() + "'; (sleep 5 &) ; exit 3"), input, started + 4s);
    ASSERT_TRUE(run) << run.error().debug();
    EXPECT_EQ(*run, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), input);
}

TEST(RunFed, AChildThatReadsNothingIsJudgedByItsExitAndADeadlineKillsIt) {
    auto refused = run_fed(shell("exec 0<&-; exit 1"), std::string(200'000, 'x'), std::chrono::steady_clock::now() + 4s);
    ASSERT_TRUE(refused) << refused.error().debug();
    EXPECT_EQ(*refused, 1);

    TempFolder folder;
    const fs::path pid_file = folder.path() / "pid";
    auto stuck = run_fed(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), "x",
                         std::chrono::steady_clock::now() + 300ms);
    ASSERT_FALSE(stuck);
    EXPECT_TRUE(is_timeout(stuck.error()));
    EXPECT_TRUE(reaped(std::stoi(await_line(pid_file))));
}

TEST(RunFailures, AreWordedAsTheCommandAsks) {
    struct Case {
        Command command;
        const char* expected;
    };
    const Case cases[] = {
        {{.program = "/nonexistent/tool"}, "cannot start /nonexistent/tool: No such file or directory"},
        {{.program = "tarnwick-no-such-tool"}, "cannot start tarnwick-no-such-tool: No such file or directory"},
        {{.program = "/nonexistent/tool", .failure_text = FailureText::os_number},
         "No such file or directory (os error 2)"},
        {{.program = "/dev/null", .failure_text = FailureText::os_number}, "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        auto captured = run_captured(c.command);
        ASSERT_FALSE(captured) << c.expected;
        EXPECT_EQ(captured.error().message(), c.expected);
        EXPECT_FALSE(is_timeout(captured.error()));
        auto inherited = run_inherited(c.command);
        ASSERT_FALSE(inherited) << c.expected;
        EXPECT_EQ(inherited.error().message(), c.expected);
        auto detached = start_detached(c.command);
        ASSERT_FALSE(detached) << c.expected;
        EXPECT_EQ(detached.error().message(), c.expected);
    }
}

TEST(RunInherited, TheChildWritesToThisProcesssOwnStreams) {
    // This process's standard output goes to a file for the length of the run: what the child prints must land there.
    TempFolder folder;
    const auto captured_path = folder.path() / "stdout";
    std::fflush(stdout);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    const int captured = ::open(captured_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved_stdout, 0);
    ASSERT_GE(captured, 0);
    ::dup2(captured, STDOUT_FILENO);
    auto run = run_inherited(shell("printf 'from the child'; exit 7"));
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ::close(captured);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exit_status, 7);
    EXPECT_TRUE(run->stdout_text.empty());
    std::ifstream file(captured_path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), "from the child");
}

TEST(StartDetached, ReturnsBeforeTheChildEndsWithTheChildInASessionOfItsOwnAndNothingInherited) {
    TempFolder folder;
    const fs::path go = folder.path() / "go";
    const fs::path report = folder.path() / "report";
    const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as a library might leave one
    ASSERT_GE(leaked, 3);
    // The child reports only once the test lets it go (or after ten seconds). Field 6 of /proc/PID/stat is the
    // session id; a session leader's equals its own PID.
    const std::string script = "i=0; while [ ! -e '" + go.string() + "' ] && [ $i -lt 1000 ]; do sleep 0.01; " +
                               "i=$((i+1)); done; session=$(cut -d' ' -f6 /proc/$$/stat); leaked=no; " +
                               "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && leaked=yes; " +
                               "echo \"$$ $session $leaked\" > '" + report.string() + "'";
    ASSERT_TRUE(start_detached(shell(script)));
    ::close(leaked);
    EXPECT_FALSE(fs::exists(report)) << "start_detached waited for the child to end";
    std::ofstream(go).put('\n');

    std::istringstream fields(await_line(report));
    pid_t pid = -1;
    pid_t session = -2;
    std::string inherited;
    fields >> pid >> session >> inherited;
    ASSERT_GT(pid, 0) << "the detached child did not report";
    EXPECT_EQ(session, pid);
    EXPECT_EQ(inherited, "no");
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace tarnwick::process
