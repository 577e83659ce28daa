// Logging facility: directive filter from QUORVEL_LOG, one formatted line per
// event written to standard output with a single write, so that lines from
// the caller's thread and the runtimes' worker threads never interleave.
//
// A write never waits for the output to take the line: a pipe or terminal
// nobody reads (a parent that stopped reading, a paused pager) would hold
// the writing thread for ever, and with it a runtime worker whose call
// then answers neither Ctrl-C nor a signal handler. Where standard output
// is a pipe or a character device (a terminal), a line is written through
// a descriptor of it opened without blocking for the line (/proc/self/fd/1,
// a new open file of the same pipe or device, so the program's descriptor 1
// keeps its mode); a socket is sent to without waiting; a regular file is
// written as before. A line the output does not take at once is dropped
// and counted; the count is said, as a WARN line of its own, just before
// the next line the output takes. A pipe takes a line whole or not at all:
// a line longer than a pipe takes at once whole (PIPE_BUF) is written only
// when the pipe has room for all of it, looked at and written by one of
// the module's threads at a time.
//
// The filter is installed once per process and never changes afterwards, so
// readers access it without a lock after the release store of `g_max_level`.
#include "core/log.hpp"
#include "core/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/format.hpp"

namespace quorvel::log {

std::atomic<uint8_t> g_max_level{0};

namespace {

struct Installed {
    std::vector<Directive> directives;
    bool colours = true;
    // The value it replaced (the test hook installs again): never freed,
    // since a reader may still hold it, and kept reachable from here so a
    // leak checker does not count it.
    const Installed* previous = nullptr;
};

// Written once under the once flag (or by the test hook), read afterwards.
Installed* g_installed = nullptr;
std::once_flag g_once;

std::optional<Level> parse_level(std::string_view s) {
    if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<Level>(s[0] - '0');
    const std::string low = ascii_lower(s);
    if (low == "off") return Level::Off;
    if (low == "error") return Level::Error;
    if (low == "warn") return Level::Warn;
    if (low == "info") return Level::Info;
    if (low == "debug") return Level::Debug;
    if (low == "trace") return Level::Trace;
    return std::nullopt;
}

bool is_target_char(unsigned char c) {
    return ascii_alnum(static_cast<char>(c)) || c == '_' || c == ':' || c == '-' || c >= 0x80;
}

std::optional<Directive> parse_one(std::string_view piece) {
    if (auto lvl = parse_level(piece)) return Directive{{}, std::nullopt, *lvl};

    // Split at the '=' that stands outside any bracket.
    size_t eq = std::string_view::npos;
    int depth = 0;
    for (size_t i = 0; i < piece.size(); ++i) {
        char c = piece[i];
        if (c == '[' || c == '{') ++depth;
        else if (c == ']' || c == '}') --depth;
        else if (c == '=' && depth == 0) {
            eq = i;
            break;
        }
    }
    std::string_view lhs = piece.substr(0, eq);
    Directive d;
    if (eq != std::string_view::npos) {
        auto lvl = parse_level(piece.substr(eq + 1));
        if (!lvl) return std::nullopt;
        d.level = *lvl;
    }
    size_t i = 0;
    while (i < lhs.size() && is_target_char(static_cast<unsigned char>(lhs[i]))) ++i;
    d.target = std::string(lhs.substr(0, i));
    std::string_view rest = lhs.substr(i);
    if (!rest.empty()) {
        if (rest.front() != '[' || rest.back() != ']') return std::nullopt;
        std::string_view inner = rest.substr(1, rest.size() - 2);
        if (inner.find(']') != std::string_view::npos) return std::nullopt;
        d.span = std::string(inner);
    }
    if (d.target.empty() && !d.span) return std::nullopt;
    return d;
}

const char* level_text(Level l) {
    switch (l) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
        default: return "  OFF";
    }
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
        default: return "";
    }
}

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

void append_timestamp(std::string& out) {
    timespec ts{};
    std::tm tm{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || gmtime_r(&ts.tv_sec, &tm) == nullptr) {
        out += "<unknown time>";
        return;
    }
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<long>(ts.tv_nsec / 1000));
    out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// In double quotes: a quote and a backslash escaped, the rest as
// append_printable writes it (they split no UTF-8 sequence: both are ASCII).
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    size_t from = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] != '"' && s[i] != '\\') continue;
        append_printable(out, s.substr(from, i - from));
        if (i < s.size()) {
            out += '\\';
            out += s[i];
        }
        from = i + 1;
    }
    out += '"';
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Lines the output did not take since the last one it took.
std::atomic<uint64_t> g_dropped{0};
// Whether the last line written was cut short (only its start taken: a
// terminal or socket that took part of it, or a pipe another process
// filled between the look at its room and the write): the next one then
// starts on a line of its own.
std::atomic<bool> g_cut{false};

// A new open file of what descriptor `fd` names (its pipe or device),
// without blocking: -1 where none can be opened (no /proc). Opened for each
// line and closed after it: a descriptor kept would keep a pipe the program
// has since moved away from descriptor 1 open, and its reader would never
// see its end.
int nonblocking_copy(int fd) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int made;
    do {
        made = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (made < 0 && errno == EINTR);
    return made;
}

enum class Took { All, Part, None, Failed };

// The process (by its id) one of whose threads writes to a pipe, or
// through the program's own descriptor 1, now; 0 when none. A turn a
// forked child inherits names its parent and is free there. Its holder
// only makes calls that never wait (but for a write through descriptor 1
// after a look at its room, which another process may fill first), so a
// thread finding another at it waits a moment, then drops its line.
std::atomic<pid_t> g_writer{0};
constexpr auto kTurnWait = std::chrono::milliseconds(20);

class WriterTurn {
public:
    explicit WriterTurn(bool needed) {
        if (!needed) return;
        const pid_t self = ::getpid();
        const auto until = std::chrono::steady_clock::now() + kTurnWait;
        for (;;) {
            pid_t seen = g_writer.load();
            while (seen != self)
                if (g_writer.compare_exchange_weak(seen, self)) {
                    owned_ = true;
                    return;
                }
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::yield();
        }
        missed_ = true;
    }
    ~WriterTurn() {
        if (owned_) g_writer.store(0);
    }
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;
    // Another thread kept the turn past the wait.
    bool missed() const { return missed_; }

private:
    bool owned_ = false;
    bool missed_ = false;
};

size_t pages_of(size_t bytes, size_t page) { return (bytes + page - 1) / page; }

// Whether the pipe `fd` takes `n` bytes written now whole. Up to PIPE_BUF
// bytes are written whole or not at all; a longer write takes what fits.
// Linux keeps a pipe's bytes in a ring of pages (F_GETPIPE_SZ bytes of
// them, the last ones being freed as they are read): a write merges its
// first bytes into the last page only when they all fit there, then fills
// new pages from their start. So every page but the one being read holds,
// together with the page after it, more than a page of bytes, and `unread`
// bytes fill at most 2 * ceil(unread / page) + 1 pages; the line is
// written only when the pages left by that count hold it.
bool pipe_takes_whole(int fd, size_t n) {
    if (n <= PIPE_BUF) return true;
    const long page = ::sysconf(_SC_PAGESIZE);
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    int unread = 0;
    if (page <= 0 || capacity <= 0 || ::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return false;
    const auto size = static_cast<size_t>(page);
    const size_t used = unread == 0 ? 0 : 2 * pages_of(static_cast<size_t>(unread), size) + 1;
    return used + pages_of(n, size) <= static_cast<size_t>(capacity) / size;
}

// Writes what the output takes at once of [p, p + n); to a pipe, the
// whole line or nothing.
Took write_now(int fd, const char* p, size_t n, size_t* taken) {
    *taken = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Took::Failed;
    // A regular file (or a block device) takes every line without waiting
    // for a reader.
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        if (!write_all(fd, p, n)) return Took::Failed;
        *taken = n;
        return Took::All;
    }
    const bool socket = S_ISSOCK(st.st_mode);
    const bool pipe = S_ISFIFO(st.st_mode);
    const int out = socket ? fd : nonblocking_copy(fd);
    // A pipe's room is looked at and filled in one turn, so that no other
    // line of the module's takes it in between.
    const WriterTurn turn(pipe || out < 0);
    Took took = Took::All;
    if (turn.missed() || (pipe && !pipe_takes_whole(out >= 0 ? out : fd, n))) took = Took::None;
    while (took == Took::All && *taken < n) {
        ssize_t w;
        if (socket) {
            w = ::send(out, p + *taken, n - *taken, MSG_DONTWAIT);
        } else if (out >= 0) {
            w = ::write(out, p + *taken, n - *taken);
        } else {
            // No descriptor of its own (no /proc, or every descriptor the
            // process may have is in use): written only when the output says
            // it has room, and no more at once than a pipe takes whole once
            // it has room (a longer write waits for the rest of it to fit).
            pollfd pf{fd, POLLOUT, 0};
            if (::poll(&pf, 1, 0) != 1 || !(pf.revents & POLLOUT)) break;
            w = ::write(fd, p + *taken, std::min<size_t>(n - *taken, PIPE_BUF));
        }
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) took = Took::Failed;
            break;
        }
        *taken += static_cast<size_t>(w);
    }
    if (!socket && out >= 0) ::close(out);
    if (took == Took::Failed) return took;
    return *taken == n ? Took::All : *taken == 0 ? Took::None : Took::Part;
}

void install(std::vector<Directive> ds, bool colours) {
    uint8_t max = 0;
    for (const auto& d : ds)
        if (!d.span) max = std::max(max, static_cast<uint8_t>(d.level));
    // Installed once per process; a value the test hook replaces is kept.
    g_installed = new Installed{std::move(ds), colours, g_installed};
    g_max_level.store(max, std::memory_order_release);
}

}  // namespace

void FieldValue::append_to(std::string& out) const {
    switch (kind_) {
        // Whatever the text came from (a reply, a user's id, a path), it
        // cannot end the line, start another or drive the terminal.
        case Kind::Str: append_printable(out, s_); break;
        case Kind::Quoted: append_quoted(out, s_); break;
        case Kind::F64: append_plain(out, d_); break;
        case Kind::I64: out += std::to_string(i_); break;
        case Kind::U64: out += std::to_string(u_); break;
        case Kind::Bool: out += b_ ? "true" : "false"; break;
    }
}

std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (piece.empty()) continue;
        auto d = parse_one(piece);
        if (!d) return std::nullopt;
        out.push_back(std::move(*d));
    }
    return out;
}

std::vector<Directive> default_directives() { return {Directive{{}, std::nullopt, Level::Warn}}; }

Level level_for_target(const std::vector<Directive>& ds, std::string_view target) {
    const Directive* best = nullptr;
    for (const auto& d : ds) {
        if (d.span) continue;  // no spans exist, so span directives never apply
        if (target.substr(0, d.target.size()) != d.target) continue;
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : Level::Off;
}

bool enabled_slow(Level level, std::string_view target) {
    const Installed* in = g_installed;
    if (!in || level == Level::Off) return false;
    return static_cast<uint8_t>(level) <= static_cast<uint8_t>(level_for_target(in->directives, target));
}

void format_line(std::string& out, Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields, bool colours) {
    if (colours) out += kDim;
    append_timestamp(out);
    if (colours) out += kReset;
    out += ' ';
    if (colours) out += level_colour(level);
    out += level_text(level);
    if (colours) out += kReset;
    out += ' ';
    if (colours) out += kDim;
    out += target;
    out += ':';
    if (colours) out += kReset;
    out += ' ';
    out += message;
    for (const auto& f : fields) {
        out += ' ';
        if (colours) out += kItalic;
        out += f.name;
        if (colours) out += kReset;
        if (colours) out += kDim;
        out += '=';
        if (colours) out += kReset;
        f.value.append_to(out);
    }
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const Installed* in = g_installed;
    bool colours = in ? in->colours : false;
    std::string line;
    line.reserve(160 + message.size());
    // A line cut short before starts a line of its own; the lines dropped
    // before this one are said first, in the same write.
    const bool cut = g_cut.exchange(false);
    if (cut) line += '\n';
    const uint64_t dropped = g_dropped.exchange(0);
    if (dropped > 0) {
        format_line(line, Level::Warn, "_quorvel::log", "log lines dropped: standard output took none for a while",
                    {{"dropped", dropped}}, colours);
        line += '\n';
    }
    const size_t said = line.size();
    format_line(line, level, target, message, fields, colours);
    line += '\n';
    size_t taken = 0;
    switch (write_now(STDOUT_FILENO, line.data(), line.size(), &taken)) {
        case Took::All:
            return;
        case Took::Part:
            // Its start went out; the rest is dropped, and so is the count
            // when even that was cut.
            g_cut.store(true);
            g_dropped.fetch_add(taken < said ? dropped + 1 : 1);
            return;
        case Took::None:
            if (cut) g_cut.store(true);
            g_dropped.fetch_add(dropped + 1);
            return;
        case Took::Failed: {
            // Reported here; the count waits for a line that goes out.
            g_dropped.fetch_add(dropped);
            if (cut) g_cut.store(true);
            static const char kMsg[] = "quorvel: failed to write a log line to standard output\n";
            size_t ignored = 0;
            (void)write_now(STDERR_FILENO, kMsg, sizeof kMsg - 1, &ignored);
            return;
        }
    }
}

void init_logging_once() {
    std::call_once(g_once, [] {
        std::vector<Directive> ds = default_directives();
        // A value that is not valid UTF-8 counts as unset.
        if (const char* v = std::getenv("QUORVEL_LOG"); v && valid_utf8(v)) {
            if (auto parsed = parse_directives(v)) ds = std::move(*parsed);
        }
        const char* nc = std::getenv("NO_COLOR");
        bool colours = !(nc && *nc && valid_utf8(nc));
        install(std::move(ds), colours);
    });
}

void install_for_tests(std::vector<Directive> ds, bool colours) { install(std::move(ds), colours); }

}  // namespace quorvel::log
