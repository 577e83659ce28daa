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
#include <thread>
#include <vector>

#include "core/fork.hpp"

namespace quorvel {

namespace {

// The presence byte, then one byte for each write-ahead log (kLogSlots of
// them): far past SQLite's own locks (at 1 GiB, the "pending byte" and the
// 511 bytes after it) and past any size a journal reaches, so that no lock
// of SQLite's ever meets one of these.
constexpr off_t kPresenceByte = off_t{1} << 62;
constexpr off_t kLogBytes = kPresenceByte + 1;
constexpr off_t kLogSlots = off_t{1} << 40;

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

// The byte of the write-ahead log SQLite keeps beside the name `journal`
// (its "-wal" file, by device and inode: every name that reaches the same
// log, a rename with it included, gives the same byte); none while no log
// is there.
std::optional<off_t> log_slot(const std::string& journal) {
    struct stat st {};
    if (::stat((journal + "-wal").c_str(), &st) != 0) return std::nullopt;
    uint64_t x = static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(st.st_ino);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<off_t>(x % static_cast<uint64_t>(kLogSlots));
}

// Whether an engine holds the byte of a log other than `slot` (of any log
// when `slot` is none). An error counts as none.
bool other_log_held(int fd, std::optional<off_t> slot) {
    if (!slot) return locked(fd, kLogBytes, kLogSlots) == 1;
    if (*slot > 0 && locked(fd, kLogBytes, *slot) == 1) return true;
    const off_t after = kLogSlots - *slot - 1;
    return after > 0 && locked(fd, kLogBytes + *slot + 1, after) == 1;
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

bool JournalPresence::written_under_another_name(const std::string& path) {
    if (path.empty() || path == ":memory:") return false;
    // The name SQLite will open it by: every symbolic link resolved, as it
    // names the "-wal" beside it.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    const std::string name(resolved);
    std::free(resolved);
    const int fd = open_file(name);
    if (fd < 0) return false;
    let_go(file_fd_);
    file_fd_ = fd;
    return other_log_held(fd, log_slot(name));
}

JournalPresence::Announced JournalPresence::announce(const std::string& journal) {
    Announced a;
    const auto failed = [&](int error) {
        if (a.error == 0) a.error = error;
    };

    // The file itself: the descriptor written_under_another_name opened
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
            (void)set_lock(file_fd_, F_UNLCK, kPresenceByte, 0);
            let_go(file_fd_);
            file_fd_ = -1;
        } else {
            // Tested once held: of two engines taking theirs at once, the
            // later test sees the other's.
            const int others = locked(file_fd_, kPresenceByte, 1);
            if (others < 0) failed(errno);
            a.others = others == 1;
            a.other_log = slot && other_log_held(file_fd_, slot);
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
            close_kept_from_children(fd);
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

void JournalPresence::release() {
    close_kept_from_children(engines_fd_);
    engines_fd_ = -1;
    if (file_fd_ >= 0) {
        (void)set_lock(file_fd_, F_UNLCK, kPresenceByte, 0);
        let_go(file_fd_);
        file_fd_ = -1;
    }
}

}  // namespace quorvel
