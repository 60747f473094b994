// The plumbing of the child processes the program runs: their descriptors at
// start and the wait for their end.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace halvorine {

// posix_spawn's file actions, given back when done. A failed set-up is kept
// in initError and makes every step a no-op.
class SpawnActions {
public:
    SpawnActions() : initError_(posix_spawn_file_actions_init(&actions_)) {}
    ~SpawnActions() {
        if (initError_ == 0) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    int initError() const { return initError_; }
    void open(int fd, const char* path, int flags) {
        if (initError_ == 0) posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
    }
    void dup(int from, int to) {
        if (initError_ == 0) posix_spawn_file_actions_adddup2(&actions_, from, to);
    }
    void closeFrom(int fd) {
        if (initError_ == 0) posix_spawn_file_actions_addclosefrom_np(&actions_, fd);
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    int initError_;
};

// Waits for child to end, going on after interrupted waits; status may be
// null. Returns 0, or the errno of the failed wait.
int WaitForChild(pid_t child, int* status);

}  // namespace halvorine
