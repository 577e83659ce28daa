// What a forked child may keep of its parent.
//
// A child made by fork() has a copy of the parent's memory but only the
// thread that forked: the objects it inherits that own threads, a runtime,
// a SQLite connection or a lock belong to the parent. Such an object keeps
// a `ProcessStamp` taken when it was made; in a child the stamp reads
// `inherited()`, and the object is then neither used nor torn down there
// (its threads cannot be joined, its journal is the parent's). The few
// process-wide mutexes such threads take are held through a fork
// (`hold_through_fork`), so the child's own objects find them free. Lock files
// are opened through `open_kept_from_children`: a child closes its copies
// right after the fork, so it holds none of the parent's locks, and the
// parent's locks stay as they were (a lock taken with flock belongs to the
// open file, which the parent still holds).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>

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

// A process-wide mutex that threads other than the caller of fork() take
// (a record every runtime thread reads): it is held through each fork and
// let go on both sides, so a child never finds it taken by a thread it
// does not have and can build objects of its own that use it. Such a
// mutex is never held while another one of them is taken. Called once per
// mutex, when it is made.
void hold_through_fork(std::mutex& m);
// SQLite's process-wide (static) mutexes are held through each fork from
// now on, after the mutexes above, and let go on both sides: a child never
// finds one held by a thread it does not have. Called once by the
// extension module when it is loaded. Only one copy of this code in the
// process may do so (SQLite's mutexes are not recursive, and a second
// handler taking them again would wait for ever): a test module that links
// its own copy of the core never calls it.
void hold_sqlite_through_fork();
// A new process-wide record whose mutex `m` is held through forks; made
// once and never destroyed (threads may use it until the process ends).
template <class T>
T* new_held_through_fork() {
    T* made = new T();
    hold_through_fork(made->m);
    return made;
}

// open(2) of a descriptor that a child forked later does not keep: -1 with
// errno set on failure. The descriptor is recorded in the same step as it
// is opened, so no fork in between can carry it over unrecorded.
int open_kept_from_children(const char* path, int flags, mode_t mode);
// Closes a descriptor of `open_kept_from_children` (nothing for -1).
void close_kept_from_children(int fd);

}  // namespace quorvel
