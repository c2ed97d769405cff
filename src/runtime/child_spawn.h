// What every child process of the application is started with: posix_spawn attributes that give it the default
// action for every signal (this process ignores SIGPIPE, which exec would otherwise pass on) and no blocked
// signals, plus the file actions the caller adds (pipes, /dev/null, closing inherited descriptors).
// One SpawnPlan per posix_spawn call, on the calling thread.
#pragma once

#include <spawn.h>

namespace tarnwick::runtime {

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

    posix_spawnattr_t* attributes() { return &attributes_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
};

}  // namespace tarnwick::runtime
