// Binding helpers shared by the hive's *_py.cpp files, and the hive's class
// registration table.
//
// The hive adds its classes to the module in one fixed order. Each class has
// an adder `add_<Class>(Module&)` defined in the *_py.cpp of its component;
// the table below lists all of them in registration order. Adders are
// declared weak, so a class whose component is not built yet is skipped and
// building it later means defining its adder, nothing else.
#pragma once

#include "python/classes.hpp"
#include "python/enums.hpp"

namespace quorvel::py::hivepy {

#define QUORVEL_HIVE_CLASSES(X)                                                                                   \
    X(AutonomyMode) X(AgentLifecycle) X(SpawnSource) X(PheromoneChannel) X(Severity) X(StrategyArchetype)         \
    X(DecisionType) X(HiveEventType) X(ChannelConfig) X(MarketPheromones) X(HiveConfig) X(StrategyGenome)         \
    X(HiveAgent) X(CriticalityReport) X(HiveDecision) X(ConsensusView) X(InternalMarket) X(ImprintAction)          \
    X(Incident) X(SwarmStatus) X(ExecutionSlice) X(ExecutionPlan) X(CausalEdge) X(CausalGraph) X(PheromoneField)  \
    X(ReputationSystem) X(ConsensusEngine) X(CriticalityMonitor) X(SelfImpactModel) X(ImprintSystem)              \
    X(CausalEngine) X(MAPElitesArchive) X(MetamorphicExecutor) X(AutonomyController) X(KillChain) X(AgentFactory) \
    X(SwarmCoordinator)

#define QUORVEL_HIVE_DECLARE_ADDER(name) __attribute__((weak)) void add_##name(Module& m);
QUORVEL_HIVE_CLASSES(QUORVEL_HIVE_DECLARE_ADDER)
#undef QUORVEL_HIVE_DECLARE_ADDER

// A parameter whose omission must be told apart from any value a caller can
// pass (None included): its default is a private sentinel object.
struct Unset {};
inline constexpr Unset unset{};
PyObject* unset_sentinel();

template <class T>
struct Given {
    std::optional<T> value;
};

// A small unsigned integer read through the interpreter's C-long conversion
// (an int or an object with __index__); outside T's range it is refused with
// the binding layer's out-of-range OverflowError.
template <class T>
struct CLong {
    T value;
};

// A dict built key by key from C++ values.
class DictOut {
public:
    DictOut() : d_(check_ref(PyDict_New())) {}
    template <class V>
    void set(const char* key, const V& v) {
        set(key, Ref::steal(to_py(v)));
    }
    void set(const char* key, const Ref& value) {
        if (PyDict_SetItemString(d_.get(), key, value.get()) < 0) throw ErrorAlreadySet{};
    }
    Ref take() { return std::move(d_); }

private:
    Ref d_;
};

}  // namespace quorvel::py::hivepy

namespace quorvel::py {

template <>
struct Conv<hivepy::Unset> {
    static PyObject* cast(hivepy::Unset) { return Py_NewRef(hivepy::unset_sentinel()); }
};

template <class T>
struct Conv<hivepy::CLong<T>> {
    static hivepy::CLong<T> load(PyObject* o) {
        long v = PyLong_AsLong(o);
        if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
        if (v < 0 || static_cast<unsigned long>(v) > std::numeric_limits<T>::max()) raise_out_of_range();
        return {static_cast<T>(v)};
    }
};

template <class T>
struct Conv<hivepy::Given<T>> {
    static hivepy::Given<T> load(PyObject* o) {
        if (o == hivepy::unset_sentinel()) return {};
        return {Conv<T>::load(o)};
    }
};

}  // namespace quorvel::py
