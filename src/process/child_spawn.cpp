#include "process/child_spawn.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace tarnwick::process {

SpawnPlan::SpawnPlan(Session session) {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t all_signals;
    sigfillset(&all_signals);
    posix_spawnattr_setsigdefault(&attributes_, &all_signals);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes_, &no_signals);
    flags_ = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (session == Session::new_session) flags_ |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes_, flags_);
}

void SpawnPlan::close_inherited_descriptors() {
#if defined(__APPLE__)
    // Apple's spawn closes every descriptor the file actions do not name.
    flags_ |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    posix_spawnattr_setflags(&attributes_, flags_);
#else
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
}

bool open_private_pipe(int ends[2]) {
#if defined(__APPLE__)
    // No pipe2 on macOS: the flag is set right after creation. A child that another thread spawns in that instant
    // could inherit an end, which would only delay the end-of-file its reader waits for.
    if (::pipe(ends) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
            const int saved = errno;
            ::close(ends[0]);
            ::close(ends[1]);
            errno = saved;
            return false;
        }
    }
    return true;
#else
    return ::pipe2(ends, O_CLOEXEC) == 0;
#endif
}

SpawnPlan::~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
}

}  // namespace tarnwick::process
