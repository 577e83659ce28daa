// KillChain, Incident and Severity as Python sees them. The chain runs the
// script's callbacks, so it lives on this side of the binding layer; its
// book of incidents is the plain record of kill_chain.hpp.
//
// A callback that raises an Exception is logged and marks the incident
// failed (it is then not reported resolved); the remaining phases still run.
// KeyboardInterrupt, SystemExit, any other BaseException and RecursionError
// (a callback re-entering `trigger` without bound) end the call instead:
// the incident is recorded as failed and the exception propagates.
#include <array>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "hive/hive_py.hpp"
#include "hive/ids.hpp"
#include "hive/kill_chain.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

// The Python class's record: the book behind the state lock, and the five
// callback slots, which the interpreter lock guards (like every Python
// object) and the garbage collector sees: a callback that refers back to
// the chain's owner (its bound method, say) makes a cycle the collector
// frees. Callbacks run with the state lock released.
struct KillChain {
    struct State {
        IncidentBook book;
    };
    StateLock<State> state{State{}};
    mutable std::array<py::Ref, kKillPhases> slots;

    static KillChain create() { return KillChain{}; }

    int py_traverse(visitproc visit, void* arg) const {
        for (const py::Ref& r : slots) Py_VISIT(r.get());
        return 0;
    }
    void py_clear() noexcept {
        // Taken out first: releasing a callback may run code that reaches this chain.
        std::array<py::Ref, kKillPhases> gone = std::exchange(slots, {});
    }
};

}  // namespace quorvel::hive

QUORVEL_PY_CLASS(quorvel::hive::Incident);
QUORVEL_PY_CLASS(quorvel::hive::KillChain);

namespace quorvel::py::hivepy {

namespace h = quorvel::hive;
using h::Incident;
using h::KillChain;
using h::KillPhase;

namespace {

constexpr const char* kTarget = "_quorvel::hive::kill_chain";

// A str as UTF-8, each lone surrogate (what os.fsdecode makes of a byte
// that is no UTF-8, in a file name say) written as its \uXXXX escape, the
// form the log gives every character it cannot show; nothing when `text`
// is not a str or cannot be encoded.
std::optional<std::string> escaped_utf8(PyObject* text) {
    if (!text || !PyUnicode_Check(text)) return std::nullopt;
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (!bytes) return std::nullopt;
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

// "Type: message" of a normalised exception value, as the interpreter
// renders it; a str() that fails gives a placeholder.
std::string render_exception(PyObject* value) {
    std::string out = type_qualname(value) + ": ";
    PyObject* s = PyObject_Str(value);
    const std::optional<std::string> text = escaped_utf8(s);
    out += text ? *text : "<unprintable>";
    Py_XDECREF(s);
    PyErr_Clear();
    return out;
}

// The fetched exception of a failed callback.
struct Raised {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    void restore() {
        PyErr_Restore(std::exchange(type, nullptr), std::exchange(value, nullptr), std::exchange(tb, nullptr));
    }
    ~Raised() {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
};

enum class Outcome { Ok, Failed, Propagate };

// Calls one phase's callback with a copy of the incident.
Outcome invoke(const Ref& callback, const Incident& incident, Raised& raised) {
    if (!callback) return Outcome::Ok;
    Ref arg = Ref::steal(into_py_object<Incident>(Incident(incident)));
    PyObject* r = nullptr;
    if (Py_EnterRecursiveCall(" in a KillChain callback") == 0) {
        r = PyObject_CallOneArg(callback.get(), arg.get());
        Py_LeaveRecursiveCall();
    }
    if (r) {
        Py_DECREF(r);
        return Outcome::Ok;
    }
    ensure_error_set();
    PyErr_Fetch(&raised.type, &raised.value, &raised.tb);
    PyErr_NormalizeException(&raised.type, &raised.value, &raised.tb);
    bool ordinary = PyErr_GivenExceptionMatches(raised.type, PyExc_Exception) &&
                    !PyErr_GivenExceptionMatches(raised.type, PyExc_RecursionError);
    std::string text = "KillChain callback error: " + h::escape_control(render_exception(raised.value));
    QV_WARN(kTarget, text);
    return ordinary ? Outcome::Failed : Outcome::Propagate;
}

Incident trigger(const KillChain& chain, h::Severity severity, std::string trigger_text,
                 std::vector<std::string> affected_agents, double pnl_impact) {
    Incident incident = Incident::create(severity, std::move(trigger_text), std::move(affected_agents), pnl_impact);
    const std::array<Ref, h::kKillPhases> slots = chain.slots;

    bool failed = false;
    Raised raised;
    Outcome last = Outcome::Ok;
    for (std::size_t p = 0; p < h::kKillPhases && last != Outcome::Propagate; ++p) {
        auto phase = static_cast<KillPhase>(p);
        if (phase == KillPhase::Remediate && !h::is_severe(severity)) continue;
        if (phase == KillPhase::Learn) {
            if (failed) {
                incident.state = "failed";
            } else {
                incident.state = std::string(h::kill_phase_states[p]);
                incident.resolved_at = h::wall_clock();
            }
        } else {
            incident.state = std::string(h::kill_phase_states[p]);
        }
        last = invoke(slots[p], incident, raised);
        if (last != Outcome::Ok) failed = true;
    }
    if (failed) {
        incident.state = "failed";
        incident.resolved_at.reset();
    }
    chain.state.with([&](KillChain::State& s) { s.book.record(incident); });
    if (last == Outcome::Propagate) {
        raised.restore();
        throw ErrorAlreadySet{};
    }
    return incident;
}

template <KillPhase P>
void register_callback(const KillChain& chain, Object callback) {
    if (!PyCallable_Check(callback.ptr))
        raise_type_error("callback must be callable, got an object of type '" + type_qualname(callback.ptr) + "'");
    // The replaced callback is released after the slot holds the new one:
    // releasing it may run Python code that calls back into this chain.
    Ref old = std::exchange(chain.slots[static_cast<std::size_t>(P)], Ref::borrow(callback.ptr));
}

void blacklist_genome(const KillChain& chain, std::string genome_id) {
    chain.state.with([&](KillChain::State& s) { s.book.blacklist.insert(std::move(genome_id)); });
}

bool is_blacklisted(const KillChain& chain, std::string genome_id) {
    return chain.state.with([&](KillChain::State& s) { return s.book.blacklist.count(genome_id) > 0; });
}

std::vector<Incident> active_incidents(const KillChain& chain) {
    return chain.state.with([](KillChain::State& s) { return s.book.active_list(); });
}

std::vector<Incident> incident_history(const KillChain& chain, uint64_t limit) {
    return chain.state.with([&](KillChain::State& s) { return s.book.recent(limit); });
}

uint64_t critical_count(const KillChain& chain, uint32_t days) {
    double cutoff = h::wall_clock() + static_cast<double>(days) * -86400.0;
    return chain.state.with([&](KillChain::State& s) { return s.book.critical_since(cutoff); });
}

Ref status(const KillChain& chain) {
    uint64_t active = 0, resolved = 0, blacklisted = 0, callbacks = 0;
    chain.state.with([&](KillChain::State& s) {
        active = s.book.active.size();
        resolved = s.book.history.size();
        blacklisted = s.book.blacklist.size();
    });
    for (const auto& r : chain.slots) callbacks += r ? 1 : 0;
    DictOut d;
    d.set("active_count", active);
    d.set("resolved_count", resolved);
    d.set("blacklisted_count", blacklisted);
    d.set("callbacks_registered", callbacks);
    return d.take();
}

}  // namespace

void add_Severity(Module& m) { add_enum<h::Severity>(m); }

void add_Incident(Module& m) {
    using T = Incident;
    Class<T>("Incident", "")
        .init<&T::create>({(arg("severity") = h::Severity::Sev4Low).shown_as("..."),
                           (arg("trigger") = "").shown_as("..."),
                           (arg("affected_agents") = std::vector<std::string>{}).shown_as("..."),
                           arg("pnl_impact") = 0.0})
        .rw<&T::incident_id>("incident_id")
        .rw<&T::severity>("severity")
        .rw<&T::trigger>("trigger")
        .rw<&T::affected_agents>("affected_agents")
        .rw<&T::state>("state")
        .rw<&T::root_cause>("root_cause")
        .rw<&T::pnl_impact>("pnl_impact")
        .rw<&T::created_at>("created_at")
        .rw<&T::resolved_at>("resolved_at")
        .add_to(m);
}

void add_KillChain(Module& m) {
    Class<KillChain>("KillChain",
                     "Six-phase automated incident response pipeline.\n\n"
                     "Detect -> Contain -> Preserve -> Diagnose -> Remediate -> Learn.\n"
                     "Python callbacks are invoked at each phase to allow orchestration-layer\n"
                     "actions (pause agents, snapshot state, notify, etc.).")
        .init<&KillChain::create>({})
        .method<&register_callback<KillPhase::Contain>>("on_contain", {"callback"},
                                                        "Register a callback for the Contain phase.")
        .method<&register_callback<KillPhase::Preserve>>("on_preserve", {"callback"},
                                                         "Register a callback for the Preserve phase.")
        .method<&register_callback<KillPhase::Diagnose>>("on_diagnose", {"callback"},
                                                         "Register a callback for the Diagnose phase.")
        .method<&register_callback<KillPhase::Remediate>>("on_remediate", {"callback"},
                                                          "Register a callback for the Remediate phase.")
        .method<&register_callback<KillPhase::Learn>>("on_learn", {"callback"},
                                                      "Register a callback for the Learn phase.")
        .method<&trigger>("trigger", {"severity", "trigger", "affected_agents", "pnl_impact"},
                          "Trigger the 6-phase kill chain for a new incident.\n\n"
                          "1. **Detect**: create incident record\n"
                          "2. **Contain**: invoke on_contain callback\n"
                          "3. **Preserve**: invoke on_preserve callback\n"
                          "4. **Diagnose**: invoke on_diagnose callback\n"
                          "5. **Remediate** (SEV1/SEV2 only): invoke on_remediate callback\n"
                          "6. **Learn**: invoke on_learn callback, resolve incident")
        .method<&blacklist_genome>("blacklist_genome", {"genome_id"},
                                   "Add a genome to the blacklist (will not be spawned again).")
        .method<&is_blacklisted>("is_blacklisted", {"genome_id"}, "Check if a genome is blacklisted.")
        .method<&active_incidents>("active_incidents", {}, "All currently active (unresolved) incidents.")
        .method<&incident_history>("incident_history", {"limit"},
                                   "Recent incident history (most recent first), limited to `limit` entries.")
        .method<&critical_count>("critical_count", {"days"}, "Count of SEV1/SEV2 incidents in the last `days` days.")
        .method<&status>("status", {}, "Status snapshot.")
        .gc()
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
