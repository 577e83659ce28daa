// The one place where tests reach the network layer: routes that send a
// host name to a loopback port, and extra certificate authorities to trust.
//
// The product never fills these tables: they start empty, no environment
// variable or Python-visible option touches them, and TLS verification is
// never switched off. The test-only module `_quorvel_testkit` fills them
// through the C entry `quorvel_net_seam_v1` (exported by the product
// module, reached with dlsym); the C++ tests call the functions below.
//
// A routed host is trusted by the address guard: its loopback address was
// chosen by the test, not by a resolver an outsider controls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::net::seam {

struct Endpoint {
    std::string address;  // an IP literal, e.g. "127.0.0.1"
    uint16_t port = 0;
    // A vetted route skips the address guard (the test chose it). An
    // unvetted one plays a name server's answer: the guard judges it.
    bool vetted = true;
};

// Sends connections for `host` (any port) to `to`. Hosts compare in lower case.
void route(const std::string& host, Endpoint to);
// Adds a further address to a routed host's (as a name server lists
// several): a connection tries them in order until one answers.
void route_next(const std::string& host, Endpoint to);
// Trusts the certificate authorities of `pem` beside the system roots.
void trust_pem(const std::string& pem);
// Runs every feed with the scripted test body (see feeds/scripted.cpp)
// instead of its kind's own task.
void set_scripted_feeds(bool on);
bool scripted_feeds();
// Multiplies the fixed waits of the streaming and polling feeds (back-off
// pauses, idle limits, poll intervals and retry pauses, the polling feeds'
// time-outs) and of the venues (retry back-off waits, request time-outs), so
// tests run them in milliseconds.
// 1.0 unless a test sets it; values that are not positive and finite are ignored.
void set_time_scale(double scale);
double time_scale();
// Multiply the streaming feeds' set-up time-outs apart from the time scale:
// `connect` the connect (resolve, TCP, TLS and the upgrade together),
// `answer` the wait for the first answer (authentication, subscription
// reply). 1.0 unless a test sets them, so a connection's set-up keeps its
// full time however loaded the machine is while its feed's other waits run
// in milliseconds; only the tests of those time-outs shorten them. Values
// that are not positive and finite are ignored.
void set_setup_time_scale(double connect, double answer);
double connect_time_scale();
double answer_time_scale();
// A time-out of `secs` seconds times the scale, never below 0.3 s (or `secs`
// itself when shorter): a scaled test still gives a loopback connect and TLS
// handshake their time on a busy machine.
double scaled_timeout(double secs);
// How long an opening engine waits at most for another engine being
// released to let its locks go (engine/journal_presence.cpp): 10 s unless
// a test sets it, apart from the time scale (a release on a loaded machine
// keeps its time). Values that are not positive and finite are ignored.
void set_release_wait(double secs);
double release_wait();
// Shifts the process's clocks (core/clock.hpp's ClockShift) by these
// seconds: `wall` the wall clock (a step of the machine's clock), `mono`
// the monotonic clock of the venues' placement bounds (with `wall`, a
// pause of the process). Values that are not finite are ignored.
void set_clock_shift(double wall, double mono);
// Forgets every route and extra authority, ends scripted feeds and puts the
// clocks back.
void reset();

// Counts for tests, since the process began: client TLS contexts built
// (net/connect.cpp), and tasks spawned on the module's runtimes that have
// not ended yet (net/runtime.cpp).
uint64_t tls_contexts_built();
uint64_t live_tasks();
// Builds the process's client TLS context for the trust as it stands now
// (net/connect.cpp). The test module's trust and reset entries call it, so
// that reading the system's certificate file (a tenth of a second, far
// longer on a loaded machine) is part of a test's set-up, not of its first
// connection, whose connect time-out the time scale shortens.
void build_tls_context();

// A routed host's addresses in order (none when it is not routed).
std::vector<Endpoint> lookup(const std::string& host);
std::vector<std::string> trusted_pems();

}  // namespace quorvel::net::seam

extern "C" {
// The table the test module calls. Versioned by name.
struct QuorvelNetSeamV1 {
    void (*route)(const char* host, const char* address, uint16_t port);
    void (*trust_pem)(const char* pem);
    void (*reset)();
    void (*scripted_feeds)(int on);
    void (*resolve_as)(const char* host, const char* address, uint16_t port);  // unvetted route
    void (*time_scale)(double scale);
    void (*setup_time_scale)(double connect, double answer);
    void (*clock_shift)(double wall, double mono);  // the table only grows
    void (*route_next)(const char* host, const char* address, uint16_t port, int vetted);
    uint64_t (*tls_contexts_built)();
    uint64_t (*live_tasks)();
    void (*release_wait)(double secs);
};
}
