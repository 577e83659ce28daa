// The live engines' locks on their journal's file (journal_presence.hpp).
#include "engine/journal_presence.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/blocking.hpp"
#include "core/fork.hpp"
#include "core/interrupt.hpp"
#include "core/sqlite.hpp"
#include "net/seam.hpp"

namespace quorvel {

namespace {

// The presence byte, then one byte for each write-ahead log (kLogSlots of
// them): far past SQLite's own locks (at 1 GiB, the "pending byte" and the
// 511 bytes after it) and past any size a journal reaches, so that no lock
// of SQLite's ever meets one of these.
constexpr off_t kPresenceByte = off_t{1} << 62;
constexpr off_t kLogBytes = kPresenceByte + 1;
constexpr off_t kLogSlots = off_t{1} << 40;
// Held, beside the others, by an engine from the moment its connection
// starts to close until its locks go: its log may be gone (deleted by its
// close) while its log's byte is still held.
constexpr off_t kReleasingByte = kPresenceByte - 1;

// The bytes of SQLite's own locks in an index ("-shm") file: every
// connection using the index holds a read lock on the last of them while
// it is open.
constexpr off_t kIndexLocks = 120;
constexpr off_t kIndexLockCount = 9;
// The bytes of SQLite's own locks in a database file (the pending byte, the
// reserved byte and the shared range after them).
constexpr off_t kDatabaseLocks = off_t{1} << 30;
constexpr off_t kDatabaseLockCount = 512;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// 1 when a lock another open file holds meets [start, start + len) (a
// write lock there would be refused), 0 when none does, -1 with errno set
// when the test fails. A record lock of any process counts, this one's
// SQLite locks included: open-file-description locks and record locks
// conflict even within one process.
struct flock byte_range(short type, off_t start, off_t len) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = len;
    return lock;
}

int locked(int fd, off_t start, off_t len) {
    struct flock probe = byte_range(F_WRLCK, start, len);
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return -1;
    return probe.l_type != F_UNLCK ? 1 : 0;
}

int set_lock(int fd, short type, off_t start, off_t len) {
    struct flock lock = byte_range(type, start, len);
    int r = ::fcntl(fd, F_OFD_SETLK, &lock);
    while (r != 0 && errno == EINTR) r = ::fcntl(fd, F_OFD_SETLK, &lock);
    return r;
}

// The byte (after kLogBytes) numbered from a file's device and inode: a
// log's, among the log bytes on the journal file; the journal file's, on
// its log.
off_t slot_of(const struct stat& st) {
    uint64_t x = static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(st.st_ino);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<off_t>(x % static_cast<uint64_t>(kLogSlots));
}

// The byte of the write-ahead log SQLite keeps beside the name `journal`
// (its "-wal" file, by device and inode: every name that reaches the same
// log, a rename with it included, gives the same byte); none while no log
// is there.
std::optional<off_t> log_slot(const std::string& journal) {
    struct stat st {};
    if (::stat((journal + "-wal").c_str(), &st) != 0) return std::nullopt;
    return slot_of(st);
}

// Whether an engine holds the byte of a log other than `slot` (of any log
// when `slot` is none). An error counts as none.
bool other_log_held(int fd, std::optional<off_t> slot) {
    if (!slot) return locked(fd, kLogBytes, kLogSlots) == 1;
    if (*slot > 0 && locked(fd, kLogBytes, *slot) == 1) return true;
    const off_t after = kLogSlots - *slot - 1;
    return after > 0 && locked(fd, kLogBytes + *slot + 1, after) == 1;
}

// Whether `held()` (a lock of other engines found on the file of `fd`) is
// still true once the engines being released there (their releasing byte
// held) have let their locks go: waited for up to net::seam::release_wait
// (10 s), so that an engine that closed its connection and deleted its log,
// but still holds its locks for a moment, is not read as a live engine.
// Each poll's sleep lets the interpreter lock go (core/blocking.hpp): a
// release stopped midway (its process paused) holds its byte for the whole
// bound, and the program's other threads run meanwhile, its main thread
// among them, which runs the handler of a Ctrl-C when this wait is on
// another thread. With `interrupted` the wait answers Ctrl-C, checked with
// the interpreter lock held: it ends at once, reporting the lock held and
// setting *interrupted.
template <class Held>
bool held_past_releases(int fd, Held held, bool* interrupted = nullptr) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(net::seam::release_wait()));
    while (held()) {
        if (locked(fd, kReleasingByte, 1) != 1 || std::chrono::steady_clock::now() > end) return true;
        if (interrupted != nullptr && interrupt_requested()) {
            *interrupted = true;
            return true;
        }
        wait_unheld([]() noexcept { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    }
    return false;
}

// The descriptors of journal files let go while they could not be closed,
// and the opens of journals under way, in this process.
struct LetGo {
    std::mutex m;
    uint64_t generation = 0;
    std::vector<std::pair<FileId, int>> fds;
    int opening = 0;
};

// The record of this process. A forked child gets a new one: the parent's
// may have been caught held by a thread the child does not have, and the
// descriptors it lists were closed in the child at the fork (they are
// opened through open_kept_from_children). The parent's copy is left as
// it is.
LetGo& let_go_record() {
    static std::atomic<LetGo*> current{nullptr};
    LetGo* r = current.load(std::memory_order_acquire);
    const uint64_t generation = fork_generation();
    if (r != nullptr && r->generation == generation) return *r;
    auto* made = new LetGo();
    made->generation = generation;
    if (current.compare_exchange_strong(r, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread of this process made it first
    return *r;
}

// Closes the descriptors kept whose file bears no record lock now (so this
// process holds none of SQLite's on it), unless a journal is being opened.
// Under the record's mutex.
void close_free(LetGo& r) {
    if (r.opening > 0) return;
    std::erase_if(r.fds, [](const std::pair<FileId, int>& kept) {
        if (locked(kept.second, 0, kPresenceByte) != 0) return false;
        close_kept_from_children(kept.second);
        return true;
    });
}

// A descriptor holding no lock of ours: closed now where that loses no lock
// of SQLite's, kept until it can be otherwise.
void let_go(int fd) {
    if (fd < 0) return;
    LetGo& r = let_go_record();
    std::lock_guard<std::mutex> g(r.m);
    r.fds.emplace_back(id_of(fd).value_or(FileId{}), fd);
    close_free(r);
}

// A kept descriptor of the file `id`, taken out of the record; -1 if none.
int take_kept(const FileId& id) {
    LetGo& r = let_go_record();
    std::lock_guard<std::mutex> g(r.m);
    int fd = -1;
    for (auto it = r.fds.begin(); it != r.fds.end(); ++it) {
        if (it->first == id) {
            fd = it->second;
            r.fds.erase(it);
            break;
        }
    }
    close_free(r);
    return fd;
}

// A descriptor of the regular file `name` (a kept one of the same file
// first), read-only: read locks need no more. -1 with errno set.
int open_file(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (int fd = take_kept(FileId{st.st_dev, st.st_ino}); fd >= 0) return fd;
    // Without waiting on whatever `name` may have become meanwhile.
    return open_kept_from_children(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
}

}  // namespace

JournalPresence::Opening::Opening() : record_(&let_go_record()) {
    auto* r = static_cast<LetGo*>(record_);
    std::lock_guard<std::mutex> g(r->m);
    ++r->opening;
}

JournalPresence::Opening::~Opening() {
    auto* r = static_cast<LetGo*>(record_);
    std::lock_guard<std::mutex> g(r->m);
    --r->opening;
    close_free(*r);
}

JournalPresence::~JournalPresence() { release(); }

namespace {

// The name SQLite will open `path` by, every symbolic link resolved as it
// names the "-wal" beside it: the file's own, or where nothing is at
// `path`, its folder's followed by its last part. Empty when there is no
// such folder (SQLite then makes nothing beside it).
std::string name_opened(const std::string& path) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string name(resolved);
        std::free(resolved);
        return name;
    }
    struct stat st {};
    if (errno != ENOENT || ::lstat(path.c_str(), &st) == 0) return {};
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return {};
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (resolved == nullptr) return {};
    std::string name(resolved);
    std::free(resolved);
    return (name == "/" ? name : name + "/") + last;
}

// Whether a live connection uses the "-shm" beside `name` as its index
// (SQLite's own lock on it).
bool index_in_use(const std::string& name) {
    const int shm = open_file(name + "-shm");
    if (shm < 0) return false;
    // Kept, not closed, while this process's connections hold their locks
    // on it (let_go): closing it would let them go.
    const bool held = locked(shm, kIndexLocks, kIndexLockCount) == 1;
    let_go(shm);
    return held;
}

// Whether the "-wal" beside `name` is the log a live engine writes another
// file through (its lock on the log at a byte other than that of the file
// at `name`, `file`; at any byte where no file is there), or the "-shm" is
// the index a live connection reads with while no file is at `name`, or the
// log is the file's own, written by a live engine whose index is not the
// "-shm" beside `name` (the file and its log renamed without it: a second
// index of one log would lose rows).
bool live_log_of_another_file(const std::string& name, const struct stat* file, bool* interrupted) {
    if (const int wal = open_file(name + "-wal"); wal >= 0) {
        std::optional<off_t> slot;
        if (file != nullptr) slot = slot_of(*file);
        bool held = held_past_releases(wal, [&] { return other_log_held(wal, slot); }, interrupted);
        if (!held && slot && !*interrupted)
            held = held_past_releases(
                wal, [&] { return locked(wal, kLogBytes + *slot, 1) == 1 && !index_in_use(name); }, interrupted);
        let_go(wal);
        if (held) return true;
    }
    return file == nullptr && index_in_use(name);
}

// The files a journal keeps beside its name: SQLite's log and index, and
// the lock file engines of earlier versions know each other by.
constexpr std::string_view kBeside[] = {"-wal", "-shm", "-engines"};

// Whether the file `st` is one kept beside a database a connection of this
// process has open, by device and inode (whatever name reaches it): SQLite
// holds its locks on the index through a descriptor of its own, and a
// connection opened on that file would close another, letting them go.
bool beside_a_connection_here(const struct stat& st) {
    for (const std::string& db : sqlite::files_open_here()) {
        for (std::string_view suffix : kBeside) {
            struct stat beside {};
            if (::stat((db + std::string(suffix)).c_str(), &beside) == 0 && beside.st_dev == st.st_dev &&
                beside.st_ino == st.st_ino)
                return true;
        }
    }
    return false;
}

// Whether the file at `name` (`fd`, `st`) is one a live journal keeps beside
// it, of this process (above) or of another: an index a live connection
// uses (SQLite's lock on it), a live engine's log (its lock at a log's
// byte, without the presence byte a journal file bears), a live engine's
// "-engines" (its lock on the first byte), or a "-wal" beside a database a
// live connection indexes (an empty log of a journal not yet written).
bool beside_a_live_journal(const std::string& name, int fd, const struct stat& st) {
    if (beside_a_connection_here(st)) return true;
    if (locked(fd, kIndexLocks, kIndexLockCount) == 1) return true;
    if (locked(fd, kLogBytes, kLogSlots) == 1 && locked(fd, kPresenceByte, 1) == 0) return true;
    if (name.ends_with("-engines") && locked(fd, 0, 1) == 1) return true;
    return name.size() > 4 && name.ends_with("-wal") && index_in_use(name.substr(0, name.size() - 4));
}

// Whether the "-wal" beside `name` holds anything while no journal file is
// there, or an empty one (`file`, none when absent): a log without its
// file, which SQLite would delete as it made a new database there (it
// deletes the log of a database of no pages). An empty log holds no row,
// nor does an index ("-shm") alone.
bool log_without_its_file(const std::string& name, const struct stat* file) {
    if (file != nullptr && file->st_size > 0) return false;
    struct stat log {};
    return ::stat((name + "-wal").c_str(), &log) == 0 && S_ISREG(log.st_mode) && log.st_size > 0;
}

}  // namespace

JournalPresence::BeforeOpen JournalPresence::before_open(const std::string& path) {
    if (path.empty() || path == ":memory:") return BeforeOpen::free;
    const std::string name = name_opened(path);
    if (name.empty()) return BeforeOpen::free;
    bool interrupted = false;
    const int fd = open_file(name);
    struct stat st {};
    const bool there = fd >= 0 && ::fstat(fd, &st) == 0;
    if (fd >= 0) {
        let_go(file_fd_);
        file_fd_ = fd;
        if (there && beside_a_live_journal(name, fd, st)) return BeforeOpen::beside_a_live_journal;
        if (held_past_releases(fd, [&] { return other_log_held(fd, log_slot(name)); }, &interrupted))
            return interrupted ? BeforeOpen::interrupted : BeforeOpen::written_under_another_name;
    } else if (errno != ENOENT) {
        return BeforeOpen::free;
    }
    if (!live_log_of_another_file(name, there ? &st : nullptr, &interrupted))
        return log_without_its_file(name, there ? &st : nullptr) ? BeforeOpen::log_without_its_file
                                                                 : BeforeOpen::free;
    return interrupted ? BeforeOpen::interrupted : BeforeOpen::log_of_another_file;
}

namespace {

// Lets go of the descriptor of "<journal>-engines" and its locks: closed,
// unless the file bears a lock of SQLite's (the name leads to a database or
// an index a connection of this process may use, whose locks closing it
// would drop), then kept until it can be (let_go).
void let_go_engines(int fd) {
    if (fd < 0) return;
    (void)::flock(fd, LOCK_UN);
    (void)set_lock(fd, F_UNLCK, 0, 0);
    if (locked(fd, kDatabaseLocks, kDatabaseLockCount) == 0 && locked(fd, kIndexLocks, kIndexLockCount) == 0)
        close_kept_from_children(fd);
    else
        let_go(fd);
}

}  // namespace

JournalPresence::Announced JournalPresence::announce(const std::string& journal) {
    Announced a;
    const auto failed = [&](int error) {
        if (a.error == 0) a.error = error;
    };

    // The file itself: the descriptor before_open opened
    // if it is still of the file SQLite opened.
    struct stat st {};
    const bool same = file_fd_ >= 0 && ::stat(journal.c_str(), &st) == 0 &&
                      id_of(file_fd_) == std::optional<FileId>(FileId{st.st_dev, st.st_ino});
    if (!same) {
        let_go(file_fd_);
        file_fd_ = open_file(journal);
    }
    if (file_fd_ < 0) {
        failed(errno);
    } else {
        if (::fstat(file_fd_, &st) == 0) a.names = st.st_nlink;
        const std::optional<off_t> slot = log_slot(journal);
        if (set_lock(file_fd_, F_RDLCK, kPresenceByte, 1) != 0 ||
            (slot && set_lock(file_fd_, F_RDLCK, kLogBytes + *slot, 1) != 0)) {
            failed(errno);
            (void)set_lock(file_fd_, F_UNLCK, kReleasingByte, 0);
            let_go(file_fd_);
            file_fd_ = -1;
        } else {
            // Tested once held: of two engines taking theirs at once, the
            // later test sees the other's.
            const int others = locked(file_fd_, kPresenceByte, 1);
            if (others < 0) failed(errno);
            a.others = others == 1;
            a.other_log = slot && held_past_releases(
                                     file_fd_, [&] { return other_log_held(file_fd_, slot); }, &a.interrupted);
        }
        // The log itself, at the byte of the file written through it: an
        // engine about to open a name where the log lies without that file
        // (the file renamed alone) finds it.
        if (file_fd_ >= 0 && slot) {
            wal_fd_ = open_file(journal + "-wal");
            if (wal_fd_ < 0 || set_lock(wal_fd_, F_RDLCK, kLogBytes + slot_of(st), 1) != 0) failed(errno);
        }
    }

    // "<journal>-engines", as engines of earlier versions hold it: a shared
    // flock, and a read lock on its first byte. One that cannot take it
    // alone for a moment is not the only engine on the journal.
    const std::string engines = journal + "-engines";
    const int fd = open_kept_from_children(engines.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        failed(errno);
    } else {
        int alone = ::flock(fd, LOCK_EX | LOCK_NB);
        while (alone != 0 && errno == EINTR) alone = ::flock(fd, LOCK_EX | LOCK_NB);
        if (alone != 0) a.others = true;
        // Shared from now on (an engine that holds it alone lets it go for
        // the change, so waiting for it is brief).
        bool shared = false;
        for (int tries = 0; tries < 1000 && !shared; ++tries) {
            shared = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
            if (!shared) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!shared) {
            failed(EWOULDBLOCK);
            let_go_engines(fd);
        } else {
            engines_fd_ = fd;
            if (set_lock(fd, F_RDLCK, 0, 1) != 0) failed(errno);
        }
    }
    a.alone = a.error == 0 && !a.others;
    return a;
}

bool JournalPresence::other_engine_live() const {
    if (file_fd_ >= 0 && locked(file_fd_, kPresenceByte, 1) == 1) return true;
    return engines_fd_ >= 0 && locked(engines_fd_, 0, 1) == 1;
}

void JournalPresence::releasing() {
    for (int fd : {file_fd_, wal_fd_})
        if (fd >= 0) (void)set_lock(fd, F_RDLCK, kReleasingByte, 1);
}

void JournalPresence::release() {
    let_go_engines(engines_fd_);
    engines_fd_ = -1;
    for (int* fd : {&wal_fd_, &file_fd_}) {
        if (*fd < 0) continue;
        (void)set_lock(*fd, F_UNLCK, kReleasingByte, 0);
        let_go(*fd);
        *fd = -1;
    }
}

}  // namespace quorvel
