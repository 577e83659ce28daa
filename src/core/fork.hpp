// What a forked child may keep of its parent.
//
// A child made by fork() has a copy of the parent's memory but only the
// thread that forked: the objects it inherits that own threads, a runtime,
// a SQLite connection or a lock belong to the parent. Such an object keeps
// a `ProcessStamp` taken when it was made; in a child the stamp reads
// `inherited()`, and the object is then neither used nor torn down there
// (its threads cannot be joined, its journal is the parent's). Lock files
// are opened through `open_kept_from_children`: a child closes its copies
// right after the fork, so it holds none of the parent's locks, and the
// parent's locks stay as they were (a lock taken with flock belongs to the
// open file, which the parent still holds).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace quorvel {

// 0 in the process that loaded the module, one more in each forked child
// (counted down the generations: a grandchild reads 2).
uint64_t fork_generation() noexcept;

// The process an object was made in.
class ProcessStamp {
public:
    // True in a forked child of the process that made the object.
    bool inherited() const noexcept { return generation_ != fork_generation(); }

private:
    uint64_t generation_ = fork_generation();
};

// open(2) of a descriptor that a child forked later does not keep: -1 with
// errno set on failure. The descriptor is recorded in the same step as it
// is opened, so no fork in between can carry it over unrecorded.
int open_kept_from_children(const char* path, int flags, mode_t mode);
// Closes a descriptor of `open_kept_from_children` (nothing for -1).
void close_kept_from_children(int fd);

}  // namespace quorvel
