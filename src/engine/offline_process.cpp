// Child processes of the offline engine over posix_spawn, pipes and poll (Linux and macOS).
#include "engine/offline_process.h"

#include "runtime/child_spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarnwick::engine {

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 8192;
constexpr std::string_view TIMED_OUT = "no answer before the deadline (timed out)";

runtime::Error os_error(const std::string& what, int code) { return runtime::Error(what + ": " + std::strerror(code)); }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::vector<char*> pointer_array(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// Milliseconds left until `deadline` for poll(): -1 without a deadline, 0 once it has passed.
int poll_timeout_ms(std::optional<Deadline> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 60'000));
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

runtime::Result<pid_t> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                     std::vector<std::string> env, runtime::SpawnPlan& setup) {
    std::vector<std::string> argv_strings;
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    auto argv = pointer_array(argv_strings);
    auto envp = pointer_array(env);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data());
    if (rc != 0) return runtime::fail(os_error("cannot start " + program, rc));
    return pid;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
    return out;
}

}  // namespace

bool is_timeout(const runtime::Error& error) { return error.message() == TIMED_OUT; }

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

// ---- PipedChild ----

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      buffer_(std::move(other.buffer_)),
      buffer_begin_(std::exchange(other.buffer_begin_, 0)),
      buffer_end_(std::exchange(other.buffer_end_, 0)) {}

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
    if (this != &other) {
        close_pipes();
        pid_ = std::exchange(other.pid_, -1);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        buffer_ = std::move(other.buffer_);
        buffer_begin_ = std::exchange(other.buffer_begin_, 0);
        buffer_end_ = std::exchange(other.buffer_end_, 0);
    }
    return *this;
}

PipedChild::~PipedChild() { close_pipes(); }

void PipedChild::close_pipes() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
}

std::expected<PipedChild, PipedChild::SpawnError> PipedChild::spawn(const std::string& program,
                                                                     const std::vector<std::string>& args,
                                                                     const std::vector<std::string>& env) {
    int in_pipe[2];
    int out_pipe[2];
    if (!runtime::open_private_pipe(in_pipe)) {
        return std::unexpected(SpawnError{SpawnStage::StdinPipe, os_error("pipe", errno)});
    }
    if (!runtime::open_private_pipe(out_pipe)) {
        int code = errno;
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return std::unexpected(SpawnError{SpawnStage::StdoutPipe, os_error("pipe", code)});
    }
    runtime::SpawnPlan setup;
    posix_spawn_file_actions_adddup2(setup.actions(), in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(setup.actions(), out_pipe[1], STDOUT_FILENO);
    auto pid = spawn_process(program, args, env, setup);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (!pid) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return std::unexpected(SpawnError{SpawnStage::Start, pid.error()});
    }
    PipedChild child;
    child.pid_ = *pid;
    child.stdin_fd_ = in_pipe[1];
    child.stdout_fd_ = out_pipe[0];
    child.buffer_.resize(READ_BUFFER_SIZE);
    return child;
}

runtime::Status PipedChild::write_all(std::string_view data) {
    if (stdin_fd_ < 0) return runtime::fail(os_error("write to worker", EBADF));
    // Block SIGPIPE on this thread for the write, so a dead reader shows up as EPIPE; a SIGPIPE raised by this
    // write is then taken off the pending set before the mask is restored.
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
        ssize_t n = ::write(stdin_fd_, data.data(), data.size());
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
    if (failure != 0) return runtime::fail(os_error("write to worker", failure));
    return {};
}

runtime::Result<std::string> PipedChild::read_line(Deadline deadline) {
    if (stdout_fd_ < 0) return runtime::fail(os_error("read from worker", EBADF));
    std::string line;
    for (;;) {
        auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_begin_);
        auto end = buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_end_);
        auto newline = std::find(begin, end, '\n');
        line.append(begin, newline);
        if (newline != end) {
            buffer_begin_ = static_cast<std::size_t>(newline - buffer_.begin()) + 1;
            return line;
        }
        buffer_begin_ = buffer_end_ = 0;

        pollfd pfd{stdout_fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, poll_timeout_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return runtime::fail(os_error("read from worker", errno));
        }
        if (ready == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return runtime::fail(std::string(TIMED_OUT));
            continue;
        }
        ssize_t n = ::read(stdout_fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return runtime::fail(os_error("read from worker", errno));
        }
        if (n == 0) {
            if (!line.empty()) return line;
            return runtime::fail("read from worker: end of output");
        }
        buffer_end_ = static_cast<std::size_t>(n);
    }
}

void PipedChild::kill_and_reap() {
    close_pipes();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        reap(pid_);
    }
    pid_ = -1;
}

void PipedChild::abandon() {
    close_pipes();
    if (pid_ > 0) std::thread([pid = pid_] { reap(pid); }).detach();
    pid_ = -1;
}

// ---- one-shot runs ----

runtime::Result<CompletedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& env, std::optional<Deadline> deadline) {
    int out_pipe[2];
    int err_pipe[2];
    if (!runtime::open_private_pipe(out_pipe)) return runtime::fail(os_error("pipe", errno));
    if (!runtime::open_private_pipe(err_pipe)) {
        int code = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return runtime::fail(os_error("pipe", code));
    }
    runtime::SpawnPlan setup;
    posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(setup.actions(), out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(setup.actions(), err_pipe[1], STDERR_FILENO);
    auto pid = spawn_process(program, args, env, setup);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!pid) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return runtime::fail(pid.error());
    }

    CompletedRun run;
    int fds[2] = {out_pipe[0], err_pipe[0]};
    std::string* sinks[2] = {&run.stdout_text, &run.stderr_text};
    char chunk[READ_BUFFER_SIZE];
    bool timed_out = false;
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd pfds[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        int ready = ::poll(pfds, 2, poll_timeout_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                timed_out = true;
                break;
            }
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i] < 0 || pfds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i], chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                close_fd(fds[i]);
            }
        }
    }
    close_fd(fds[0]);
    close_fd(fds[1]);
    if (timed_out) {
        ::kill(*pid, SIGKILL);
        reap(*pid);
        return runtime::fail(std::string(TIMED_OUT));
    }
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return runtime::fail(os_error("wait", errno));
    }
    run.exit_status = exit_code_of(status);
    return run;
}

runtime::Result<int> run_inherited(const std::string& program, const std::vector<std::string>& args) {
    runtime::SpawnPlan setup;
    auto pid = spawn_process(program, args, current_environment(), setup);
    if (!pid) return runtime::fail(pid.error());
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return runtime::fail(os_error("wait", errno));
    }
    return exit_code_of(status);
}

}  // namespace tarnwick::engine
