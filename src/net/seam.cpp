// Routes and extra trust for tests (see seam.hpp), behind one mutex.
#include "net/seam.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <cmath>
#include <mutex>

#include "core/clock.hpp"
#include "core/fork.hpp"
#include "core/text.hpp"

namespace quorvel::net::seam {

namespace {
// Holds the process-wide test seam state in one never-destroyed State object. Host routes and
// extra PEM authorities sit behind its mutex. The scripted flag and the time, set-up and release
// scales are atomics that the setters and getters read and write without that mutex. The c_
// wrappers below turn null C strings into empty ones and forward to the C++ functions, and the
// trust and reset wrappers also rebuild the TLS context afterwards. quorvel_net_seam_v1 hands out
// one static table of those wrappers.
constexpr double kReleaseWaitSecs = 10.0;
struct State {
    std::mutex m;
    // Keyed by the lower-cased host; each list holds that host's addresses in the order a
    // connection tries them.
    std::map<std::string, std::vector<Endpoint>> routes;
    std::vector<std::string> pems;
    // These five are atomics, so the setters and getters below touch them without the mutex; only
    // reset changes them under it, together with the tables.
    std::atomic<bool> scripted{false};
    std::atomic<double> scale{1.0};
    std::atomic<double> connect_scale{1.0};
    std::atomic<double> answer_scale{1.0};
    std::atomic<double> release_wait{kReleaseWaitSecs};
};
State& state() {
    // Never destroyed: used by runtime threads until exit, and held
    // through a fork for the same reason (core/fork.hpp).
    static State* s = new_held_through_fork<State>();
    return *s;
}
}  // namespace

void route(const std::string& host, Endpoint to) {
    std::lock_guard<std::mutex> g(state().m);
    // Replaces any list the host had with this one address, so a route after earlier route_next
    // calls starts the list over.
    state().routes[ascii_lower(host)] = {std::move(to)};
}
void route_next(const std::string& host, Endpoint to) {
    std::lock_guard<std::mutex> g(state().m);
    // On a host not yet routed this creates its list with this address first, just as route would.
    state().routes[ascii_lower(host)].push_back(std::move(to));
}
void trust_pem(const std::string& pem) {
    std::lock_guard<std::mutex> g(state().m);
    state().pems.push_back(pem);
}
void reset() {
    std::lock_guard<std::mutex> g(state().m);
    state().routes.clear();
    state().pems.clear();
    state().scripted = false;
    state().scale = 1.0;
    state().connect_scale = 1.0;
    state().answer_scale = 1.0;
    state().release_wait = kReleaseWaitSecs;
    // ClockShift lives outside State and set_clock_shift takes no lock of its own; here it merely
    // runs while the lock is held.
    set_clock_shift(0.0, 0.0);
}
void set_clock_shift(double wall, double mono) {
    // Each value is checked on its own: set_clock_shift(NAN, 2.0) changes only the monotonic
    // shift.
    if (std::isfinite(wall)) ClockShift::wall = wall;
    if (std::isfinite(mono)) ClockShift::mono = mono;
}
void set_scripted_feeds(bool on) { state().scripted = on; }
bool scripted_feeds() { return state().scripted.load(); }
void set_time_scale(double scale) {
    // NaN fails both comparisons and infinity fails the upper bound, so either leaves the scale as
    // it was; zero and negatives do too.
    if (scale > 0.0 && scale <= 1e6) state().scale = scale;
}
double time_scale() { return state().scale.load(); }
void set_setup_time_scale(double connect, double answer) {
    if (connect > 0.0 && connect <= 1e6) state().connect_scale = connect;
    if (answer > 0.0 && answer <= 1e6) state().answer_scale = answer;
}
double connect_time_scale() { return state().connect_scale.load(); }
double answer_time_scale() { return state().answer_scale.load(); }
void set_release_wait(double secs) {
    if (secs > 0.0 && secs <= 1e6) state().release_wait = secs;
}
double release_wait() { return state().release_wait.load(); }
// For 5 s at scale 0.001: max(0.005, min(5, 0.3)) = 0.3 s; for 0.1 s the floor is 0.1 s itself; at
// scale 1 the result is secs unchanged.
double scaled_timeout(double secs) { return std::max(secs * time_scale(), std::min(secs, 0.3)); }
std::vector<Endpoint> lookup(const std::string& host) {
    std::lock_guard<std::mutex> g(state().m);
    auto it = state().routes.find(ascii_lower(host));
    if (it == state().routes.end()) return {};
    // Returns a copy of the list, so the caller walks it after the lock has been released.
    return it->second;
}
std::vector<std::string> trusted_pems() {
    std::lock_guard<std::mutex> g(state().m);
    return state().pems;
}

}  // namespace quorvel::net::seam

namespace {
void c_route(const char* host, const char* address, uint16_t port) {
    // Null C strings become empty strings; the Endpoint's vetted flag keeps its default of true.
    quorvel::net::seam::route(host ? host : "", {address ? address : "", port});
}
void c_trust(const char* pem) {
    quorvel::net::seam::trust_pem(pem ? pem : "");
    // The rebuild follows the change, so the new context includes the authority just added.
    quorvel::net::seam::build_tls_context();
}
void c_reset() {
    quorvel::net::seam::reset();
    // After reset the extra authorities are gone, so the rebuilt context holds only the system
    // roots.
    quorvel::net::seam::build_tls_context();
}
void c_resolve_as(const char* host, const char* address, uint16_t port) {
    // Same as c_route but unvetted, so the address guard judges this address as it would a
    // resolver's answer.
    quorvel::net::seam::route(host ? host : "", {address ? address : "", port, false});
}
void c_route_next(const char* host, const char* address, uint16_t port, int vetted) {
    // Any nonzero vetted value counts as true.
    quorvel::net::seam::route_next(host ? host : "", {address ? address : "", port, vetted != 0});
}
void c_scripted(int on) { quorvel::net::seam::set_scripted_feeds(on != 0); }
void c_time_scale(double scale) { quorvel::net::seam::set_time_scale(scale); }
void c_setup_time_scale(double connect, double answer) { quorvel::net::seam::set_setup_time_scale(connect, answer); }
void c_clock_shift(double wall, double mono) { quorvel::net::seam::set_clock_shift(wall, mono); }
void c_release_wait(double secs) { quorvel::net::seam::set_release_wait(secs); }
}  // namespace

extern "C" __attribute__((visibility("default"))) const QuorvelNetSeamV1* quorvel_net_seam_v1() {
    // Positional initialisation: the order must match the members of QuorvelNetSeamV1, and the
    // table is built once and lives for the whole process.
    static const QuorvelNetSeamV1 table{&c_route, &c_trust, &c_reset, &c_scripted, &c_resolve_as, &c_time_scale,
                                          &c_setup_time_scale, &c_clock_shift, &c_route_next,
                                          &quorvel::net::seam::tls_contexts_built, &quorvel::net::seam::live_tasks,
                                          &c_release_wait};
    return &table;
}
