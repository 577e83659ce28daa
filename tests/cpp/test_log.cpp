// Tests of the logging facility without the interpreter: parsing of the
// QUORVEL_LOG directives, the choice of the level shown for a target, the
// exact line format with and without colours, and the installation from the
// environment end to end.
//
// Installation happens once per process and cannot be undone, so every
// installation case runs in a fresh child process (a "threadsafe" death test
// re-executes this binary for that one case): the child sets the environment,
// installs, emits one event per level on two targets with standard output
// redirected to a file, checks which lines came out and reports through its
// exit code. The parent process never installs a filter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "quiet_regex.hpp"

namespace qlog = quorvel::log;
using qlog::Level;

namespace {

constexpr const char* kEngine = "_quorvel::engine";
constexpr const char* kVenue = "_quorvel::exchanges::kalshi";

const char* level_name(Level l) {
    switch (l) {
        case Level::Off: return "off";
        case Level::Error: return "error";
        case Level::Warn: return "warn";
        case Level::Info: return "info";
        case Level::Debug: return "debug";
        case Level::Trace: return "trace";
    }
    return "?";
}

std::string describe(const std::vector<qlog::Directive>& ds) {
    std::ostringstream os;
    os << "[";
    for (const auto& d : ds) {
        os << " {target=\"" << d.target << "\"";
        if (d.span) os << " span=\"" << *d.span << "\"";
        os << " level=" << level_name(d.level) << "}";
    }
    os << " ]";
    return os.str();
}

std::vector<qlog::Directive> parse_ok(const char* text) {
    auto ds = qlog::parse_directives(text);
    EXPECT_TRUE(ds.has_value()) << "directives \"" << text << "\" should parse";
    return ds.value_or(std::vector<qlog::Directive>{});
}

// Removes the terminal escape sequences (CSI ... m) from a line.
std::string strip_escapes(const std::string& s) {
    static const std::regex esc("\x1b\\[[0-9;]*m");
    return std::regex_replace(s, esc, "");
}

// The SGR parameters of the escape sequences standing directly before
// position `pos` of a coloured line, e.g. {"33"} for "\x1b[33m WARN".
std::vector<std::string> sgr_params_before(const std::string& line, size_t pos) {
    std::vector<std::string> params;
    size_t end = pos;
    while (end > 0 && line[end - 1] == 'm') {
        size_t start = line.rfind("\x1b[", end - 1);
        if (start == std::string::npos) break;
        std::string body = line.substr(start + 2, end - 1 - (start + 2));
        if (body.find_first_not_of("0123456789;") != std::string::npos) break;
        std::stringstream ss(body);
        for (std::string p; std::getline(ss, p, ';');) params.push_back(p);
        end = start;
    }
    return params;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    for (const auto& e : v)
        if (e == x) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Directive parsing

struct ParseRow {
    const char* text;
    bool valid;
    std::vector<qlog::Directive> want;
};

TEST(LogDirectives, ParseFormsAndErrors) {
    using D = qlog::Directive;
    const ParseRow rows[] = {
        // Empty text and empty pieces give no directives at all.
        {"", true, {}},
        {",,,", true, {}},
        // A level alone, by name (any case) or by number 0..5.
        {"warn", true, {D{"", std::nullopt, Level::Warn}}},
        {"INFO", true, {D{"", std::nullopt, Level::Info}}},
        {"off", true, {D{"", std::nullopt, Level::Off}}},
        {"0", true, {D{"", std::nullopt, Level::Off}}},
        {"3", true, {D{"", std::nullopt, Level::Info}}},
        {"5", true, {D{"", std::nullopt, Level::Trace}}},
        // A target alone shows every level of that target.
        {"_quorvel::engine", true, {D{"_quorvel::engine", std::nullopt, Level::Trace}}},
        {"_quorvel::engine=debug", true, {D{"_quorvel::engine", std::nullopt, Level::Debug}}},
        {"_quorvel::engine=4", true, {D{"_quorvel::engine", std::nullopt, Level::Debug}}},
        {"_quorvel::exchanges::kalshi=Error", true,
         {D{"_quorvel::exchanges::kalshi", std::nullopt, Level::Error}}},
        // Span part with field values; its '=' does not split the directive.
        {"_quorvel::engine[submit{order_id=o-1}]=debug", true,
         {D{"_quorvel::engine", "submit{order_id=o-1}", Level::Debug}}},
        // Several pieces, in order, empty ones dropped.
        {"info,,_quorvel::engine=trace,", true,
         {D{"", std::nullopt, Level::Info}, D{"_quorvel::engine", std::nullopt, Level::Trace}}},
        // One bad piece makes the whole value invalid.
        {"info,_quorvel::engine=loud", false, {}},
        {"_quorvel::engine=loud", false, {}},
        {"!bad,warn", false, {}},
        {"=info", false, {}},
        {"_quorvel engine=info", false, {}},
        {"_quorvel::engine=debug=info", false, {}},
        {"_quorvel::engine[submit=debug", false, {}},
        {"warn,_quorvel::engine=6", false, {}},
    };
    for (const auto& r : rows) {
        auto got = qlog::parse_directives(r.text);
        ASSERT_EQ(got.has_value(), r.valid) << "directives \"" << r.text << "\""
                                            << (got ? " parsed as " + describe(*got) : "");
        if (!got) continue;
        EXPECT_EQ(describe(*got), describe(r.want)) << "directives \"" << r.text << "\"";
    }
}

TEST(LogDirectives, DefaultIsWarnForEverything) {
    EXPECT_EQ(describe(qlog::default_directives()), describe({qlog::Directive{"", std::nullopt, Level::Warn}}));
}

// ---------------------------------------------------------------------------
// Level chosen for a target

struct TargetRow {
    const char* directives;
    const char* target;
    Level want;
};

TEST(LogFilter, MostSpecificTargetWins) {
    const TargetRow rows[] = {
        // A level alone applies to every target.
        {"warn", kEngine, Level::Warn},
        {"warn", "hyper::client", Level::Warn},
        {"3", kVenue, Level::Info},
        // A target alone: everything of that target (and its children),
        // nothing elsewhere, not even errors.
        {"_quorvel::engine", kEngine, Level::Trace},
        {"_quorvel::engine", "_quorvel::engine::orders", Level::Trace},
        {"_quorvel::engine", kVenue, Level::Off},
        {"_quorvel::engine=debug", kEngine, Level::Debug},
        {"_quorvel::engine=debug", kVenue, Level::Off},
        {"_quorvel::engine=debug", "_quorvel", Level::Off},
        // The longest matching target wins whatever the order of directives
        // and whether it is more or less verbose than the broader one.
        {"_quorvel=error,_quorvel::engine=trace", kEngine, Level::Trace},
        {"_quorvel::engine=trace,_quorvel=error", kEngine, Level::Trace},
        {"_quorvel=error,_quorvel::engine=trace", kVenue, Level::Error},
        {"_quorvel=error,_quorvel::engine=trace", "hyper::client", Level::Off},
        {"debug,_quorvel::engine=warn", kEngine, Level::Warn},
        {"_quorvel::engine=warn,debug", kEngine, Level::Warn},
        {"debug,_quorvel::engine=warn", kVenue, Level::Debug},
        {"info,_quorvel::exchanges=off", kVenue, Level::Off},
        {"info,_quorvel::exchanges=off", kEngine, Level::Info},
        // No directives: nothing is shown.
        {"", kEngine, Level::Off},
        // The system opens no spans, so span directives never apply.
        {"_quorvel::engine[submit]=debug", kEngine, Level::Off},
        {"warn,_quorvel::engine[submit]=trace", kEngine, Level::Warn},
    };
    for (const auto& r : rows) {
        auto ds = parse_ok(r.directives);
        EXPECT_EQ(qlog::level_for_target(ds, r.target), r.want)
            << "directives \"" << r.directives << "\" target " << r.target << ": got "
            << level_name(qlog::level_for_target(ds, r.target)) << ", want " << level_name(r.want);
    }
}

// ---------------------------------------------------------------------------
// Line format

// Checks the 27-character UTC timestamp at the start of `line` and that it
// lies between `before` and `after` (seconds since the epoch).
void expect_utc_timestamp(const std::string& line, time_t before, time_t after) {
    static const std::regex shape(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{6}Z)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, shape)) << "no timestamp at the start of: " << line;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    time_t t = timegm(&tm);
    // std::time may read a coarser clock than the log line's, lagging it by
    // a tick across a second boundary: allow one second either side.
    EXPECT_GE(t, before - 1) << "timestamp is not the current UTC time: " << line;
    EXPECT_LE(t, after + 1) << "timestamp is not the current UTC time: " << line;
}

TEST(LogLine, PlainWarningOfTheEngine) {
    std::string line;
    time_t before = std::time(nullptr);
    qlog::format_line(line, Level::Warn, kEngine, "risk rejection",
                      {{"market_id", "m1"},
                       {"violation", qlog::FieldValue::quoted("rate \"limit\"\texceeded\\")},
                       {"price", 0.1 + 0.2},
                       {"size", 2.0},
                       {"notional", 1e21},
                       {"pnl", -0.0},
                       {"edge", std::numeric_limits<double>::quiet_NaN()},
                       {"n", -3},
                       {"seq", 18446744073709551615ull},
                       {"ok", false}},
                      false);
    time_t after = std::time(nullptr);

    expect_utc_timestamp(line, before, after);
    ASSERT_GE(line.size(), 27u);
    EXPECT_EQ(line.substr(27),
              "  WARN _quorvel::engine: risk rejection market_id=m1"
              " violation=\"rate \\\"limit\\\"\\texceeded\\\\\""
              " price=0.30000000000000004 size=2 notional=1000000000000000000000 pnl=-0 edge=NaN"
              " n=-3 seq=18446744073709551615 ok=false");
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// A field's text from outside (a reply, a user's id, a path), plain or
// quoted, is written as quote_body writes a reply: no control character
// (C0, DEL or C1), line separator or ill-formed UTF-8 reaches the line.
TEST(LogLine, TextFromOutsideCannotEndTheLineOrDriveTheTerminal) {
    struct Row {
        std::string value;
        const char* plain;
        const char* quoted;  // between the quotes: also `"` and `\` escaped
    };
    const Row rows[] = {
        {"X\nERROR _quorvel::engine: forged", "X\\nERROR _quorvel::engine: forged",
         "X\\nERROR _quorvel::engine: forged"},
        {"a\r\x1b[2J\x7f", "a\\r\\u001b[2J\\u007f", "a\\r\\u001b[2J\\u007f"},
        {std::string("a\0b", 3), "a\\u0000b", "a\\u0000b"},
        {"\xff\xc3(caf\xc3\xa9", "\xEF\xBF\xBD\xEF\xBF\xBD(caf\xc3\xa9", "\xEF\xBF\xBD\xEF\xBF\xBD(caf\xc3\xa9"},
        {"tab\t\"\\n", "tab\\t\"\\n", "tab\\t\\\"\\\\n"},
        // C1 controls (NEL, CSI, OSC, the first and last) and the Unicode
        // line and paragraph separators; characters next to them kept.
        {"T\u0085ERROR x\u009b2J\u009d0;t\u0080\u009f\u2028X\u2029\u00a0\u2027",
         "T\\u0085ERROR x\\u009b2J\\u009d0;t\\u0080\\u009f\\u2028X\\u2029\u00a0\u2027",
         "T\\u0085ERROR x\\u009b2J\\u009d0;t\\u0080\\u009f\\u2028X\\u2029\u00a0\u2027"},
    };
    for (const Row& r : rows) {
        std::string line;
        qlog::format_line(line, Level::Warn, kEngine, "m",
                          {{"market", r.value}, {"reason", qlog::FieldValue::quoted(r.value)}}, false);
        EXPECT_EQ(line.substr(line.find(" m ") + 3),
                  "market=" + std::string(r.plain) + " reason=\"" + std::string(r.quoted) + "\"");
    }
}

TEST(LogLine, LevelsAreRightAlignedToFive) {
    const std::pair<Level, const char*> rows[] = {
        {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
        {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
    };
    for (const auto& [level, text] : rows) {
        std::string line;
        qlog::format_line(line, level, kVenue, "order book gap", {}, false);
        ASSERT_GE(line.size(), 27u);
        EXPECT_EQ(line.substr(27), std::string(" ") + text + " _quorvel::exchanges::kalshi: order book gap")
            << "level " << level_name(level);
    }
}

TEST(LogLine, ColoursWrapThePartsWithoutChangingTheText) {
    const std::pair<Level, const char*> rows[] = {
        {Level::Trace, "35"}, {Level::Debug, "34"}, {Level::Info, "32"},
        {Level::Warn, "33"},  {Level::Error, "31"},
    };
    for (const auto& [level, colour] : rows) {
        std::string plain, coloured;
        qlog::format_line(plain, level, kEngine, "fill", {{"qty", 5}, {"px", 0.55}}, false);
        qlog::format_line(coloured, level, kEngine, "fill", {{"qty", 5}, {"px", 0.55}}, true);
        ASSERT_NE(coloured.find("\x1b["), std::string::npos) << "no escape codes for " << level_name(level);

        // Without its escapes the coloured line is the plain line (the
        // timestamps of the two calls may differ).
        std::string stripped = strip_escapes(coloured);
        ASSERT_GE(stripped.size(), 27u);
        EXPECT_EQ(stripped.substr(27), plain.substr(27));
        EXPECT_TRUE(std::regex_search(stripped, std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )")))
            << stripped;

        // The timestamp is dimmed and the level carries its severity colour.
        std::smatch ts;
        ASSERT_TRUE(std::regex_search(coloured, ts, std::regex(R"(\d{4}-\d{2}-\d{2}T)")));
        EXPECT_TRUE(contains(sgr_params_before(coloured, static_cast<size_t>(ts.position(0))), "2"))
            << "timestamp not dimmed in " << coloured;
        std::string level_text = plain.substr(28, 5);
        size_t at = coloured.find(level_text);
        ASSERT_NE(at, std::string::npos);
        EXPECT_TRUE(contains(sgr_params_before(coloured, at), colour))
            << "level " << level_name(level) << " should be coloured " << colour << " in " << coloured;
    }
}

// ---------------------------------------------------------------------------
// Installation from the environment, one fresh process per case

struct EnvCase {
    const char* name;
    std::optional<std::string> quorvel_log;  // nullopt: unset
    std::optional<std::string> no_color;     // nullopt: unset
    Level engine_shows;                      // most verbose level printed for kEngine
    Level venue_shows;                       // ... and for kVenue
    bool colours;
    bool change_env_and_reinstall = false;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// Runs in the child: installs from the environment, logs every level on two
// targets with standard output captured, compares and exits 0 on success.
[[noreturn]] void run_env_case(const EnvCase& c) {
    set_env("QUORVEL_LOG", c.quorvel_log);
    set_env("NO_COLOR", c.no_color);
    qlog::init_logging_once();
    if (c.change_env_and_reinstall) {
        // The filter is fixed by the first installation.
        setenv("QUORVEL_LOG", "trace", 1);
        setenv("NO_COLOR", "1", 1);
        qlog::init_logging_once();
    }

    std::fflush(stdout);
    std::FILE* capture = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    if (!capture || saved < 0 || dup2(fileno(capture), STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "cannot capture standard output\n");
        std::_Exit(2);
    }
    const Level levels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
    for (Level l : levels) {
        QV_LOG(l, kEngine, "engine event", {"level", level_name(l)});
        QV_LOG(l, kVenue, "venue event", {"level", level_name(l)});
    }
    dup2(saved, STDOUT_FILENO);

    std::string out;
    std::rewind(capture);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) out.append(buf, n);

    std::vector<std::string> want;
    for (Level l : levels) {
        if (l <= c.engine_shows) want.push_back(std::string(kEngine) + ": engine event level=" + level_name(l));
        if (l <= c.venue_shows) want.push_back(std::string(kVenue) + ": venue event level=" + level_name(l));
    }

    bool ok = true;
    std::vector<std::string> got;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        bool has_escapes = line.find('\x1b') != std::string::npos;
        if (has_escapes != c.colours) {
            std::fprintf(stderr, "colours %s expected: %s\n", c.colours ? "on" : "off", line.c_str());
            ok = false;
        }
        std::string s = strip_escapes(line);
        // timestamp (27) + ' ' + level (5) + ' ' + rest
        got.push_back(s.size() > 34 ? s.substr(34) : s);
    }
    if (!out.empty() && out.back() != '\n') {
        std::fprintf(stderr, "output does not end with a line end\n");
        ok = false;
    }
    if (got != want) {
        ok = false;
        std::fprintf(stderr, "want %zu lines:\n", want.size());
        for (const auto& w : want) std::fprintf(stderr, "  %s\n", w.c_str());
        std::fprintf(stderr, "got:\n%s\n", out.c_str());
    }
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
}

class LogInstall : public ::testing::TestWithParam<EnvCase> {};

TEST_P(LogInstall, FilterAndColoursComeFromTheEnvironment) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_env_case(GetParam()), ::testing::ExitedWithCode(0), "");
}

const EnvCase kEnvCases[] = {
    {"Unset", std::nullopt, std::nullopt, Level::Warn, Level::Warn, true},
    {"Warn", "warn", "1", Level::Warn, Level::Warn, false},
    {"EngineDebugOnly", "_quorvel::engine=debug", "1", Level::Debug, Level::Off, false},
    {"EngineTargetOnly", "_quorvel::engine", "1", Level::Trace, Level::Off, false},
    {"InvalidPieceFallsBackToWarn", "info,_quorvel::engine=loud", "1", Level::Warn, Level::Warn, false},
    {"EmptyShowsNothing", "", "1", Level::Off, Level::Off, false},
    {"OnlyCommasShowNothing", ",,", "1", Level::Off, Level::Off, false},
    {"NumberThreeIsInfo", "3", "1", Level::Info, Level::Info, false},
    {"NotUtf8FallsBackToWarn", "\xff\xfe", "1", Level::Warn, Level::Warn, false},
    {"SpanOnlyShowsNothing", "_quorvel::engine[submit]=trace", "1", Level::Off, Level::Off, false},
    {"NoColorEmptyKeepsColours", "info", "", Level::Info, Level::Info, true},
    {"NoColorNotUtf8KeepsColours", "info", "\xff", Level::Info, Level::Info, true},
    {"FixedAtFirstInstall", "error", std::nullopt, Level::Error, Level::Error, true, true},
};

INSTANTIATE_TEST_SUITE_P(Env, LogInstall, ::testing::ValuesIn(kEnvCases),
                         [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.name); });

}  // namespace

// Standard output a full pipe nobody reads: a line is not waited for but
// dropped, and the count of the lines dropped is said before the next line
// the pipe takes once it is read again.
TEST(LogWrite, AFullPipeDropsLinesAndCountsThem) {
    qlog::install_for_tests(qlog::default_directives(), false);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(p[1], STDOUT_FILENO), 0);
    const int flags = fcntl(p[1], F_GETFL);
    fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
    size_t filled = 0;
    const std::string block(4096, 'x');
    for (size_t size : {size_t{4096}, size_t{64}, size_t{1}})
        for (ssize_t w; (w = write(p[1], block.data(), size)) > 0;) filled += static_cast<size_t>(w);
    fcntl(p[1], F_SETFL, flags);
    for (int i = 0; i < 3; ++i) qlog::emit(Level::Warn, "_quorvel::engine", "dropped line");
    // Read empty, then one more line.
    std::string out;
    char buf[4096];
    while (out.size() < filled) {
        const ssize_t n = read(p[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(out, std::string(filled, 'x'));
    qlog::emit(Level::Warn, "_quorvel::engine", "taken line", {{"n", 1}});
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(p[1]);
    // No descriptor of the pipe is kept: it is read to its end.
    out.clear();
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    std::istringstream lines(out);
    std::string first, second, rest;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_FALSE(std::getline(lines, rest)) << out;
    EXPECT_NE(first.find(" WARN _quorvel::log: log lines dropped: standard output took none for a while dropped=3"),
              std::string::npos) << out;
    EXPECT_NE(second.find(" WARN _quorvel::engine: taken line n=1"), std::string::npos) << out;
}

namespace {
volatile sig_atomic_t g_alarm_rang = 0;
void on_alarm(int) { g_alarm_rang = 1; }
}  // namespace

// Every descriptor the process may have in use (no descriptor of the pipe
// can be opened for the line) and the pipe with room for one page only: a
// line longer than that is not waited for, nor written in part: it is
// dropped whole and counted before the next line.
TEST(LogWrite, WithNoDescriptorLeftALongLineIsNotWaitedFor) {
    qlog::install_for_tests(qlog::default_directives(), false);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_GE(dup2(p[1], STDOUT_FILENO), 0);
    const int flags = fcntl(p[1], F_GETFL);
    fcntl(p[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (write(p[1], block.data(), block.size()) > 0) {
    }
    fcntl(p[1], F_SETFL, flags);
    char buf[4096];
    ASSERT_EQ(read(p[0], buf, sizeof buf), 4096);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit none = before;
    int lowest_free = 0;  // a new descriptor takes the lowest free number
    while (fcntl(lowest_free, F_GETFD) >= 0) ++lowest_free;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    // A write that waited would be ended by the alarm (no restart).
    struct sigaction sa {}, old_sa{};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old_sa);
    g_alarm_rang = 0;
    alarm(10);
    qlog::emit(Level::Warn, "_quorvel::engine", std::string(6000, 'm'));
    alarm(0);
    sigaction(SIGALRM, &old_sa, nullptr);
    setrlimit(RLIMIT_NOFILE, &before);
    const bool waited = g_alarm_rang != 0;
    std::string out;
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_NONBLOCK);
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    qlog::emit(Level::Warn, "_quorvel::engine", "taken line");
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(p[1]);
    fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) & ~O_NONBLOCK);
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    EXPECT_FALSE(waited) << "the line was waited for";
    const size_t start = out.find_first_not_of('x');
    ASSERT_NE(start, std::string::npos) << "no line was written";
    std::istringstream lines(out.substr(start));
    std::string count, next, rest;
    std::getline(lines, count);
    std::getline(lines, next);
    EXPECT_FALSE(std::getline(lines, rest));
    EXPECT_NE(count.find(" WARN _quorvel::log: log lines dropped: standard output took none for a while dropped=1"),
              std::string::npos) << count;
    EXPECT_NE(next.find(" WARN _quorvel::engine: taken line"), std::string::npos) << next;
}
