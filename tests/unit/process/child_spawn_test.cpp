// Children start with default signal actions, nothing blocked, (when asked) a session of their own and only the
// descriptors they are given, whatever this process has ignored, blocked or left open.
#include "process/child_spawn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using tarnwick::process::SpawnPlan;

// Runs `sh -c script` with the plan and returns its wait status.
int run_shell(SpawnPlan& plan, const char* script) {
    const char* argv[] = {"sh", "-c", script, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, "sh", plan.actions(), plan.attributes(), const_cast<char**>(argv), environ), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

TEST(SpawnPlan, ChildGetsDefaultActionsAndAnEmptyMaskDespiteTheParent) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGPIPE, &ignore, &before);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    SpawnPlan plan;
    const int pipe_status = run_shell(plan, "kill -PIPE $$; exit 0");
    SpawnPlan plan2;
    const int usr1_status = run_shell(plan2, "kill -USR1 $$; exit 0");

    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &before, nullptr);

    ASSERT_TRUE(WIFSIGNALED(pipe_status)) << "SIGPIPE was still ignored in the child";
    EXPECT_EQ(WTERMSIG(pipe_status), SIGPIPE);
    ASSERT_TRUE(WIFSIGNALED(usr1_status)) << "SIGUSR1 was still blocked in the child";
    EXPECT_EQ(WTERMSIG(usr1_status), SIGUSR1);
}

TEST(SpawnPlan, SessionOfItsOwnOnlyWhenAsked) {
    // Field 6 of /proc/PID/stat is the session id; a session leader's equals its own PID.
    const char* leads_session = R"sh([ "$(cut -d' ' -f6 /proc/$$/stat)" = "$$" ])sh";
    SpawnPlan inherit;
    const int same = run_shell(inherit, leads_session);
    SpawnPlan own(SpawnPlan::Session::new_session);
    const int separate = run_shell(own, leads_session);
    ASSERT_TRUE(WIFEXITED(same) && WIFEXITED(separate));
    EXPECT_NE(WEXITSTATUS(same), 0);
    EXPECT_EQ(WEXITSTATUS(separate), 0);
}

TEST(SpawnPlan, PrivatePipesAndClosedInheritanceKeepDescriptorsFromChildren) {
    int ends[2];
    ASSERT_TRUE(tarnwick::process::open_private_pipe(ends));
    EXPECT_TRUE(fcntl(ends[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(ends[1], F_GETFD) & FD_CLOEXEC);

    // A descriptor opened without close-on-exec, as a library might leave one: inherited unless the plan says no.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const std::string script = "[ -e /proc/self/fd/" + std::to_string(leaked) + " ]";
    SpawnPlan open_plan;
    const int inherited = run_shell(open_plan, script.c_str());
    SpawnPlan closed_plan;
    closed_plan.close_inherited_descriptors();
    const int closed = run_shell(closed_plan, script.c_str());
    close(leaked);
    close(ends[0]);
    close(ends[1]);
    ASSERT_TRUE(WIFEXITED(inherited) && WIFEXITED(closed));
    EXPECT_EQ(WEXITSTATUS(inherited), 0) << "the check itself does not see inherited descriptors";
    EXPECT_NE(WEXITSTATUS(closed), 0) << "the descriptor reached the child";
}

}  // namespace
