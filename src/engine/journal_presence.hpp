// How the live engines on one journal know each other: by locks on the
// journal's database file itself, so that every name that opens the file
// (a symbolic link, a rename, another hard link) finds them.
//
// Each live engine holds, through a descriptor of the journal file of its
// own, open-file-description read locks (F_OFD_SETLK) on two bytes far past
// any byte SQLite locks or a journal reaches: the presence byte, and one
// byte for the write-ahead log it writes through (numbered from the
// "-wal" file's device and inode). Another engine tests for them with
// F_OFD_GETLK, which its own locks never answer: a lock on the presence
// byte is another live engine; one on another log's byte is an engine that
// writes the same file through a log of another name, beside which no
// engine may write (SQLite keeps the log and its index beside each name).
// Each engine also locks its "-wal" at a byte numbered from the database
// file, so that a name where a live log lies without its file (the file
// renamed alone) is refused too, and so is one where a live connection's
// "-shm" lies without it (SQLite's own lock on the index). A log that
// holds rows without its file (or beside an empty one) is refused whether
// or not its engine lives: SQLite would delete it. A name that is itself a
// live journal's "-wal", "-shm" or "-engines" is refused too: SQLite would
// open it as a database, and closing it would drop this process's locks on
// it. An engine whose connection is closing holds one more byte: its
// close may delete the log its byte names, and an opening engine waits for
// it to go.
// The kernel lets the locks go when a process dies, so a killed engine
// does not count.
//
// Engines of earlier versions know each other by a shared flock on the file
// "<journal>-engines" beside the journal (with a read lock on its first
// byte); every engine still holds those too, so that they see it and it
// sees them.
//
// A descriptor of the journal file is never closed while a lock SQLite
// took on the file is held in the process: closing any descriptor of a
// file lets go of every record lock the process holds on it, SQLite's
// included. A descriptor let go meanwhile is kept, without locks, and
// closed later (or used again for the same file by the next engine).
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

class JournalPresence {
public:
    JournalPresence() = default;
    JournalPresence(const JournalPresence&) = delete;
    JournalPresence& operator=(const JournalPresence&) = delete;
    // Lets the locks go (release()).
    ~JournalPresence();

    // Held around each open of a journal in the process (Database::open):
    // while one is under way no descriptor of a journal file is closed, so
    // that the lock SQLite takes on the file as it opens it is never lost
    // to such a close.
    class Opening {
    public:
        Opening();
        ~Opening();
        Opening(const Opening&) = delete;
        Opening& operator=(const Opening&) = delete;

    private:
        void* record_;
    };

    // What another live engine does that forbids opening a name, tested
    // before SQLite opens anything there.
    enum class BeforeOpen {
        free,
        // It writes the file at the name through the write-ahead log of
        // another name (a hard link, or a name the file was renamed from or
        // to without its "-wal").
        written_under_another_name,
        // The "-wal" beside the name is the log it writes another file
        // through, or, while no file is at the name, the "-shm" beside it
        // is an index a live connection uses: the file was renamed (or
        // deleted) without them, and SQLite would make a new file beside
        // them and empty the live log. Or the "-wal" is the file's own,
        // written by a live engine whose index is not the "-shm" beside the
        // name (the file and its log renamed without it): SQLite would make
        // a second index of one log.
        log_of_another_file,
        // The name is a file a live journal keeps beside it (its "-wal",
        // its "-shm" or its "-engines"), not a journal: SQLite would read
        // it as a database (or make one in an empty log), and closing its
        // descriptor of it would let go of the locks this process's live
        // connection holds on it.
        beside_a_live_journal,
        // No journal file is at the name (or an empty one) while the
        // "-wal" beside it holds rows, and no live engine writes it: the
        // file was renamed, moved or deleted without its log. SQLite would
        // make a new file there and delete the log with its rows.
        log_without_its_file,
        // Ctrl-C ended the wait for an engine being released (the
        // interrupt is pending, for the caller to raise).
        interrupted,
    };
    // Before the journal at `path` (a name as given to Database::open) is
    // opened. An engine being released (its releasing byte held) is waited
    // for, briefly, rather than counted. Nothing it opens is closed while
    // a lock of this process's is on the file. Free when the name cannot be
    // tested. Keeps the descriptor of the file it opened for announce().
    // The wait for a release answers Ctrl-C, and lets the interpreter lock
    // go while it sleeps.
    BeforeOpen before_open(const std::string& path);

    struct Announced {
        // No other live engine on the file at the test, every lock taken.
        bool alone = false;
        // Another live engine was found on the file (or its "-engines").
        bool others = false;
        // Another live engine writes the file through the write-ahead log
        // of another name.
        bool other_log = false;
        // The file's link count: its names (0 when unknown).
        uint64_t names = 0;
        // The error of a lock that could not be taken (0: all were).
        int error = 0;
        // Ctrl-C ended the wait for an engine being released (the
        // interrupt is pending, for the caller to raise).
        bool interrupted = false;
    };
    // Takes the locks on `journal`, the file SQLite opened
    // (Database::file_name), once it is open, then tests for every other
    // engine's: the rows an engine read before it announced were written by
    // engines that all ended when it is found alone (an engine writes only
    // after announcing). An engine being released is waited for as
    // before_open waits for it, answering Ctrl-C.
    Announced announce(const std::string& journal);

    // Called as this engine's connection to the journal is about to close:
    // from then on an opening engine waits for this one's locks to go
    // rather than read them as a live engine's (the close may delete the
    // log their byte names).
    void releasing();

    // Whether another live engine holds the file's presence lock now (or
    // the "-engines" lock of an earlier version); false without locks held
    // or when the test fails.
    bool other_engine_live() const;

    // Lets every lock go; the descriptors are closed, or kept as said above.
    void release();

private:
    int file_fd_ = -1;     // the journal's database file
    int wal_fd_ = -1;      // its "-wal", locked at the byte of the file
    int engines_fd_ = -1;  // "<journal>-engines"
};

}  // namespace quorvel
