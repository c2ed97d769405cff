// posix_spawn with pipes and /dev/null wired to the standard streams (Linux and macOS).
#include "process/launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string_view>

// The process environment: merged_environment walks it, and launch passes it to posix_spawnp when
// the command carries no environment of its own.
extern char** environ;

namespace tarnwick::process {

namespace {

// is_timeout compares messages against this text exactly, so an error is recognised as a timeout
// only by carrying these words.
constexpr std::string_view TIMED_OUT = "no answer before the deadline (timed out)";

// argv and envp views of strings that outlive the spawn call; posix_spawn does not write through them.
std::vector<char*> pointer_array(const std::vector<std::string>& items) {
    // posix_spawn takes char* const[], hence the const_cast. The trailing nullptr ends the array.
    // The pointers stay valid only while `items` lives unchanged.
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const auto& item : items) out.push_back(const_cast<char*>(item.c_str()));
    out.push_back(nullptr);
    return out;
}

// Any stream number other than 0 or 1 is reported as the stderr pipe.
LaunchError::Stage pipe_stage(int stream) {
    switch (stream) {
        case STDIN_FILENO:
            return LaunchError::Stage::stdin_pipe;
        case STDOUT_FILENO:
            return LaunchError::Stage::stdout_pipe;
        default:
            return LaunchError::Stage::stderr_pipe;
    }
}

// Both ends of each stream's pipe; -1 where there is none.
struct StreamPipes {
    // Index [0] is the read end and [1] the write end, as pipe(2) fills them.
    int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};

    // The end the child uses: it reads its input and writes its outputs.
    int child_end(int stream) const { return ends[stream][stream == STDIN_FILENO ? 0 : 1]; }
    // Returns a reference so launch can take the end with std::exchange. The parent writes the
    // child's input (index 1) and reads its outputs (index 0).
    int& parent_end(int stream) { return ends[stream][stream == STDIN_FILENO ? 1 : 0]; }

    void close_child_ends() {
        for (int stream = 0; stream < 3; ++stream) close_end(ends[stream][stream == STDIN_FILENO ? 0 : 1]);
    }
    void close_parent_ends() {
        for (int stream = 0; stream < 3; ++stream) close_end(parent_end(stream));
    }
    // Resetting to -1 makes repeated close calls harmless, as on the failure paths of launch.
    static void close_end(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// An inherited stream gets no action, so the child keeps this process's descriptor. The dup2 copy
// does not carry close-on-exec, while the original pipe end does and is gone at exec.
void add_stream_actions(SpawnPlan& plan, const Stream (&modes)[3], const StreamPipes& pipes) {
    for (int stream = 0; stream < 3; ++stream) {
        if (modes[stream] == Stream::null) {
            posix_spawn_file_actions_addopen(plan.actions(), stream, "/dev/null",
                                             stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        } else if (modes[stream] == Stream::pipe) {
            posix_spawn_file_actions_adddup2(plan.actions(), pipes.child_end(stream), stream);
        }
    }
}

}  // namespace

// Inherited entries named in `overrides` are dropped, and every override is appended in map order.
// For example, PATH=/bin and LANG=C with {LANG: en} give ["PATH=/bin", "LANG=en"]. An entry
// without '=' counts as a name in full.
std::vector<std::string> merged_environment(const EnvOverrides& overrides) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view item(*entry);
        auto eq = item.find('=');
        std::string name(item.substr(0, eq));
        if (!overrides.contains(name)) out.emplace_back(item);
    }
    for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
    return out;
}

// With os_number wording, `step` is ignored.
runtime::Error os_failure(FailureText wording, const std::string& step, int error_number) {
    if (wording == FailureText::os_number) {
        return runtime::Error(runtime::os_error_message(error_number, {.with_number = true}));
    }
    return runtime::Error(runtime::os_error_message(error_number, {.what = step}));
}

bool is_timeout(const runtime::Error& error) {
    return error.message() == TIMED_OUT;
}

runtime::Error timeout_error() {
    return runtime::Error(std::string(TIMED_OUT));
}

// Pipes are opened first. If the second of two pipes fails, the first one's ends are closed, and
// the stage names the stream whose pipe failed.
std::expected<Launched, LaunchError> launch(const Command& command, Streams streams, Detach detach) {
    const Stream modes[3] = {streams.in, streams.out, streams.err};
    StreamPipes pipes;
    for (int stream = 0; stream < 3; ++stream) {
        if (modes[stream] != Stream::pipe) continue;
        int ends[2];
        if (!open_private_pipe(ends)) {
            const int code = errno;
            pipes.close_child_ends();
            pipes.close_parent_ends();
            return std::unexpected(LaunchError{pipe_stage(stream), os_failure(command.failure_text, "pipe", code)});
        }
        pipes.ends[stream][0] = ends[0];
        pipes.ends[stream][1] = ends[1];
    }

    SpawnPlan plan(detach == Detach::yes ? SpawnPlan::Session::new_session : SpawnPlan::Session::inherit);
    add_stream_actions(plan, modes, pipes);
    // After the stream actions: closing everything above the standard streams first would close the pipe ends
    // they copy from.
    if (detach == Detach::yes) plan.close_inherited_descriptors();

    // argv[0] is the program as given, before the PATH lookup.
    std::vector<std::string> argv_strings;
    argv_strings.reserve(command.arguments.size() + 1);
    argv_strings.push_back(command.program);
    argv_strings.insert(argv_strings.end(), command.arguments.begin(), command.arguments.end());
    const auto argv = pointer_array(argv_strings);
    std::vector<char*> envp;
    if (command.environment) envp = pointer_array(*command.environment);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, command.program.c_str(), plan.actions(), plan.attributes(), argv.data(),
                                  command.environment ? envp.data() : environ);
    // This runs whether or not the spawn succeeded: the child holds its own copies of these ends.
    // An output write end left open here would keep this process's reads from ever seeing
    // end-of-file.
    pipes.close_child_ends();
    // posix_spawnp returns its error number rather than setting errno, so rc is what gets worded.
    if (rc != 0) {
        pipes.close_parent_ends();
        return std::unexpected(LaunchError{LaunchError::Stage::start,
                                           os_failure(command.failure_text, "cannot start " + command.program, rc)});
    }
    Launched child;
    child.pid = pid;
    // The ends move to the caller; a stream that is not piped gives -1.
    child.in = std::exchange(pipes.parent_end(STDIN_FILENO), -1);
    child.out = std::exchange(pipes.parent_end(STDOUT_FILENO), -1);
    child.err = std::exchange(pipes.parent_end(STDERR_FILENO), -1);
    return child;
}

// A SIGPIPE already pending before the write is left pending, so only the one this write raises is
// taken back. The zero timeout lets sigtimedwait remove it without blocking.
int write_all_or_errno(int fd, std::string_view data) {
    // Block SIGPIPE on this thread for the write; a SIGPIPE raised by this write is then taken off the pending set
    // before the mask is restored.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    int failure = 0;
    while (!data.empty()) {
        // A short write leaves the rest in `data` for the next pass; EINTR retries with nothing
        // consumed.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (failure == EPIPE && !was_pending) {
        timespec zero{0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return failure;
}

runtime::Result<int> wait_for_exit(const Command& command, pid_t pid) {
    int status = 0;
    // Retried on EINTR; any other error is returned, worded as a failure of "wait".
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return runtime::fail(os_failure(command.failure_text, "wait", errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void reap(pid_t pid) {
    int status = 0;
    // Errors other than EINTR, such as ECHILD for a child already reaped, end the wait silently.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    // Reaps even when kill failed, for example on a child that had already exited.
    reap(pid);
}

int poll_timeout_ms(std::optional<Deadline> deadline) {
    if (!deadline) return -1;
    // Rounded up, so 0.3 ms left gives 1 rather than a 0 that would spin before the deadline. At
    // most 60000 ms: callers recheck the deadline when poll returns 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace tarnwick::process
