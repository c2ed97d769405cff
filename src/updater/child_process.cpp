#include "updater/child_process.h"

#include "runtime/child_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarnwick::updater {

std::string os_error_message(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

using runtime::fail;

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe() { close_both(); }
    void close_both() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
        read_end = write_end = -1;
    }
};

runtime::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments,
                             runtime::SpawnPlan& plan) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, program.c_str(), plan.actions(), plan.attributes(), argv.data(), environ);
    if (error != 0) return fail(os_error_message(error));
    return pid;
}

int wait_for(pid_t pid, bool& exited_normally) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            exited_normally = false;
            return -1;
        }
    }
    exited_normally = WIFEXITED(status);
    return exited_normally ? WEXITSTATUS(status) : -1;
}

}  // namespace

runtime::Result<ProcessResult> run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                                            ChildOutput output) {
    ProcessResult result;
    pid_t pid = -1;
    if (output == ChildOutput::inherit) {
        runtime::SpawnPlan plan;
        auto started = spawn(program, arguments, plan);
        if (!started) return fail(started.error());
        pid = *started;
    } else {
        std::array<Pipe, 2> pipes;
        for (auto& p : pipes) {
            int ends[2];
            if (!runtime::open_private_pipe(ends)) return fail(os_error_message(errno));
            p.read_end = ends[0];
            p.write_end = ends[1];
        }
        runtime::SpawnPlan plan;
        posix_spawn_file_actions_addopen(plan.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(plan.actions(), pipes[0].write_end, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(plan.actions(), pipes[1].write_end, STDERR_FILENO);
        auto started = spawn(program, arguments, plan);
        if (!started) return fail(started.error());
        pid = *started;
        ::close(pipes[0].write_end);
        ::close(pipes[1].write_end);
        pipes[0].write_end = pipes[1].write_end = -1;

        std::string* sinks[2] = {&result.standard_output, &result.standard_error};
        std::array<pollfd, 2> fds{{{pipes[0].read_end, POLLIN, 0}, {pipes[1].read_end, POLLIN, 0}}};
        int open_streams = 2;
        char buffer[4096];
        while (open_streams > 0) {
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;  // the Pipe closes it
                    --open_streams;
                }
            }
        }
    }
    bool exited_normally = false;
    result.exit_status = wait_for(pid, exited_normally);
    result.success = exited_normally && result.exit_status == 0;
    return result;
}

runtime::Status start_detached(const std::string& program, const std::vector<std::string>& arguments) {
    // The relaunched application outlives this process: a session of its own, and none of this process's sockets
    // or pipes.
    runtime::SpawnPlan plan(runtime::SpawnPlan::Session::new_session);
    plan.close_inherited_descriptors();
    auto started = spawn(program, arguments, plan);
    if (!started) return fail(started.error());
    return {};
}

}  // namespace tarnwick::updater
