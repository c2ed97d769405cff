// What every child process of the application is started with: posix_spawn attributes that give it the default
// action for every signal (this process ignores SIGPIPE, which exec would otherwise pass on) and no blocked
// signals, plus the file actions the caller adds (pipes, /dev/null, closing inherited descriptors).
// One SpawnPlan per posix_spawn call, on the calling thread.
#pragma once

#include <spawn.h>

namespace tarnwick::process {

class SpawnPlan {
public:
    enum class Session {
        inherit,      // the child stays in this process's session and process group
        new_session,  // the child leads a session of its own (it outlives this process's terminal and group)
    };

    explicit SpawnPlan(Session session = Session::inherit);
    ~SpawnPlan();
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    // The child gets only its standard streams and the descriptors the file actions give it; everything else this
    // process has open stays behind.
    void close_inherited_descriptors();

    posix_spawnattr_t* attributes() { return &attributes_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
    short flags_ = 0;
};

// pipe(2) with both ends close-on-exec, so that no other child inherits them. False with errno set on failure.
bool open_private_pipe(int ends[2]);

}  // namespace tarnwick::process
