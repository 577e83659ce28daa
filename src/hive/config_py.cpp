// HiveConfig as Python sees it: a constructor over all 43 settings and one
// read-write property per setting. Python's default object repr applies, so
// the access token is never shown; conversion errors name the setting, never
// its value.
#include "hive/config.hpp"
#include "hive/hive_py.hpp"

QUORVEL_PY_CLASS(quorvel::hive::HiveConfig);

namespace quorvel::py {

// A port converts through the interpreter's C-long conversion: an int (or an
// object with __index__) from 0 to 65535.
template <>
struct Conv<quorvel::hive::PortNumber> {
    // PyLong_AsLong reports failure as -1 with a Python error set, so -1 alone is ambiguous. The
    // PyErr_Occurred test tells a genuine -1 (which then fails the range check below) from a
    // failed conversion such as a float, a str or an int beyond C long.
    static quorvel::hive::PortNumber load(PyObject* o) {
        long v = PyLong_AsLong(o);
        // The Python error set by PyLong_AsLong is left pending when ErrorAlreadySet is thrown; no
        // message of its own is built for this case.
        if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
        // Checked as a long before the narrowing cast, since the cast alone would turn 65536 into
        // port 0 and -1 into 65535. Both ends are inclusive, so 0 and 65535 load.
        if (v < 0 || v > 65535) raise_out_of_range();
        // The cast is exact here because the value has just been bounded to [0, 65535].
        return {static_cast<uint16_t>(v)};
    }
    // Every uint16_t fits in a C long, so the Python int holds the port unchanged;
    // PyLong_FromLong's null-on-failure result goes through check.
    static PyObject* cast(quorvel::hive::PortNumber p) { return check(PyLong_FromLong(p.value)); }
};

namespace hivepy {

namespace h = quorvel::hive;

namespace {

// Takes the 43 settings in the order of HiveConfig's fields, which is also the order of the arg
// list in add_HiveConfig, entry by entry; a setting added, removed or moved has to change the
// struct, this parameter list, that arg list and the property list together.
h::HiveConfig config_new(std::string host, h::PortNumber port, std::optional<std::string> auth_token, uint64_t max_agents, double total_capital, double max_capital_per_agent_pct, double max_drawdown_pct, uint64_t population_size, uint64_t generations_per_cycle, uint64_t island_count, uint64_t migration_interval, double migration_fraction, uint64_t gp_max_depth, uint64_t gp_tournament_size, double gp_crossover_rate, double gp_mutation_rate, double pheromone_tick_interval, h::AutonomyMode initial_mode, uint32_t graduation_cooldown_days, bool imprint_enabled, uint64_t imprint_min_actions, double imprint_train_interval_hours, double fitness_gamma, double diversity_tax_threshold, uint32_t age_cull_days, double min_sharpe_paper, double min_sharpe_shadow, double criticality_check_interval, double avalanche_reserve_pct, double avalanche_deploy_threshold, double pbt_interval_hours, double pbt_exploit_fraction, double pbt_explore_magnitude, bool dream_enabled, uint64_t dream_generations, bool consensus_prediction_market_enabled, double impact_gate_margin, bool internal_crossing_enabled, bool metamorphic_enabled, double metamorphic_size_jitter, double metamorphic_aggression_alpha, double metamorphic_aggression_beta, std::string db_path) {
    // Starts from the struct's defaults, but every one of the 43 fields is overwritten below, so
    // none of those defaults survives in the returned record.
    h::HiveConfig c;
    c.host = std::move(host);
    // PortNumber wraps a uint16_t, so whatever port arrives here already lies in 0 to 65535.
    c.port = std::move(port);
    // The access token is moved into the record; an empty optional leaves the record with no
    // token, the same as the struct's default.
    c.auth_token = std::move(auth_token);
    // std::move on the numeric and bool settings is an ordinary copy; it changes anything only for
    // host, auth_token and db_path.
    c.max_agents = std::move(max_agents);
    c.total_capital = std::move(total_capital);
    c.max_capital_per_agent_pct = std::move(max_capital_per_agent_pct);
    c.max_drawdown_pct = std::move(max_drawdown_pct);
    c.population_size = std::move(population_size);
    c.generations_per_cycle = std::move(generations_per_cycle);
    c.island_count = std::move(island_count);
    c.migration_interval = std::move(migration_interval);
    c.migration_fraction = std::move(migration_fraction);
    c.gp_max_depth = std::move(gp_max_depth);
    c.gp_tournament_size = std::move(gp_tournament_size);
    c.gp_crossover_rate = std::move(gp_crossover_rate);
    c.gp_mutation_rate = std::move(gp_mutation_rate);
    c.pheromone_tick_interval = std::move(pheromone_tick_interval);
    // initial_mode is an AutonomyMode from hive/enums.hpp; its default, AutonomyMode::Observe, is
    // written both in the struct and in the arg list.
    c.initial_mode = std::move(initial_mode);
    // graduation_cooldown_days and age_cull_days are uint32_t while the other counts are uint64_t,
    // each parameter matching its field's type so no conversion happens in these assignments.
    c.graduation_cooldown_days = std::move(graduation_cooldown_days);
    c.imprint_enabled = std::move(imprint_enabled);
    c.imprint_min_actions = std::move(imprint_min_actions);
    c.imprint_train_interval_hours = std::move(imprint_train_interval_hours);
    c.fitness_gamma = std::move(fitness_gamma);
    c.diversity_tax_threshold = std::move(diversity_tax_threshold);
    c.age_cull_days = std::move(age_cull_days);
    c.min_sharpe_paper = std::move(min_sharpe_paper);
    c.min_sharpe_shadow = std::move(min_sharpe_shadow);
    c.criticality_check_interval = std::move(criticality_check_interval);
    c.avalanche_reserve_pct = std::move(avalanche_reserve_pct);
    c.avalanche_deploy_threshold = std::move(avalanche_deploy_threshold);
    c.pbt_interval_hours = std::move(pbt_interval_hours);
    c.pbt_exploit_fraction = std::move(pbt_exploit_fraction);
    c.pbt_explore_magnitude = std::move(pbt_explore_magnitude);
    c.dream_enabled = std::move(dream_enabled);
    c.dream_generations = std::move(dream_generations);
    c.consensus_prediction_market_enabled = std::move(consensus_prediction_market_enabled);
    c.impact_gate_margin = std::move(impact_gate_margin);
    c.internal_crossing_enabled = std::move(internal_crossing_enabled);
    c.metamorphic_enabled = std::move(metamorphic_enabled);
    c.metamorphic_size_jitter = std::move(metamorphic_size_jitter);
    c.metamorphic_aggression_alpha = std::move(metamorphic_aggression_alpha);
    c.metamorphic_aggression_beta = std::move(metamorphic_aggression_beta);
    // db_path is stored as given; nothing here checks or opens it.
    c.db_path = std::move(db_path);
    return c;
}

}  // namespace

// Registers HiveConfig on the module with a constructor over config_new and one read-write
// property per field, in field order. Each default in the arg list repeats the struct's
// initializer by hand, so a default changed in config.hpp must be changed here as well, or a
// config built from Python will differ from one default-constructed in C++.
void add_HiveConfig(Module& m) {
    using T = h::HiveConfig;
    // auth_token is the only argument declared with secret_arg and the only property bound with
    // rw_secret; every other setting goes through arg and rw. host and db_path pass "..." to
    // shown_as, and max_drawdown_pct and avalanche_deploy_threshold pass their two-decimal
    // spelling.
    Class<T>("HiveConfig", "")
        .init<&config_new>({(arg("host") = "0.0.0.0").shown_as("..."),
                         arg("port") = uint16_t{8780},
                         secret_arg("auth_token") = none,
                         arg("max_agents") = uint64_t{50},
                         arg("total_capital") = 100000.0,
                         arg("max_capital_per_agent_pct") = 0.15,
                         (arg("max_drawdown_pct") = 0.20).shown_as("0.20"),
                         arg("population_size") = uint64_t{100},
                         arg("generations_per_cycle") = uint64_t{10},
                         arg("island_count") = uint64_t{5},
                         arg("migration_interval") = uint64_t{50},
                         arg("migration_fraction") = 0.05,
                         arg("gp_max_depth") = uint64_t{8},
                         arg("gp_tournament_size") = uint64_t{5},
                         arg("gp_crossover_rate") = 0.7,
                         arg("gp_mutation_rate") = 0.2,
                         arg("pheromone_tick_interval") = 1.0,
                         arg("initial_mode") = h::AutonomyMode::Observe,
                         arg("graduation_cooldown_days") = uint32_t{7},
                         arg("imprint_enabled") = true,
                         arg("imprint_min_actions") = uint64_t{100},
                         arg("imprint_train_interval_hours") = 24.0,
                         arg("fitness_gamma") = 1.5,
                         arg("diversity_tax_threshold") = 0.7,
                         arg("age_cull_days") = uint32_t{30},
                         arg("min_sharpe_paper") = 1.0,
                         arg("min_sharpe_shadow") = 1.2,
                         arg("criticality_check_interval") = 60.0,
                         arg("avalanche_reserve_pct") = 0.15,
                         (arg("avalanche_deploy_threshold") = 0.30).shown_as("0.30"),
                         arg("pbt_interval_hours") = 24.0,
                         arg("pbt_exploit_fraction") = 0.2,
                         arg("pbt_explore_magnitude") = 0.2,
                         arg("dream_enabled") = true,
                         arg("dream_generations") = uint64_t{10000},
                         arg("consensus_prediction_market_enabled") = true,
                         arg("impact_gate_margin") = 0.5,
                         arg("internal_crossing_enabled") = true,
                         arg("metamorphic_enabled") = true,
                         arg("metamorphic_size_jitter") = 0.15,
                         arg("metamorphic_aggression_alpha") = 2.0,
                         arg("metamorphic_aggression_beta") = 5.0,
                         (arg("db_path") = "hive.db").shown_as("...")})
        .rw<&T::host>("host")
        .rw<&T::port>("port")
        .rw_secret<&T::auth_token>("auth_token")
        .rw<&T::max_agents>("max_agents")
        .rw<&T::total_capital>("total_capital")
        .rw<&T::max_capital_per_agent_pct>("max_capital_per_agent_pct")
        .rw<&T::max_drawdown_pct>("max_drawdown_pct")
        .rw<&T::population_size>("population_size")
        .rw<&T::generations_per_cycle>("generations_per_cycle")
        .rw<&T::island_count>("island_count")
        .rw<&T::migration_interval>("migration_interval")
        .rw<&T::migration_fraction>("migration_fraction")
        .rw<&T::gp_max_depth>("gp_max_depth")
        .rw<&T::gp_tournament_size>("gp_tournament_size")
        .rw<&T::gp_crossover_rate>("gp_crossover_rate")
        .rw<&T::gp_mutation_rate>("gp_mutation_rate")
        .rw<&T::pheromone_tick_interval>("pheromone_tick_interval")
        .rw<&T::initial_mode>("initial_mode")
        .rw<&T::graduation_cooldown_days>("graduation_cooldown_days")
        .rw<&T::imprint_enabled>("imprint_enabled")
        .rw<&T::imprint_min_actions>("imprint_min_actions")
        .rw<&T::imprint_train_interval_hours>("imprint_train_interval_hours")
        .rw<&T::fitness_gamma>("fitness_gamma")
        .rw<&T::diversity_tax_threshold>("diversity_tax_threshold")
        .rw<&T::age_cull_days>("age_cull_days")
        .rw<&T::min_sharpe_paper>("min_sharpe_paper")
        .rw<&T::min_sharpe_shadow>("min_sharpe_shadow")
        .rw<&T::criticality_check_interval>("criticality_check_interval")
        .rw<&T::avalanche_reserve_pct>("avalanche_reserve_pct")
        .rw<&T::avalanche_deploy_threshold>("avalanche_deploy_threshold")
        .rw<&T::pbt_interval_hours>("pbt_interval_hours")
        .rw<&T::pbt_exploit_fraction>("pbt_exploit_fraction")
        .rw<&T::pbt_explore_magnitude>("pbt_explore_magnitude")
        .rw<&T::dream_enabled>("dream_enabled")
        .rw<&T::dream_generations>("dream_generations")
        .rw<&T::consensus_prediction_market_enabled>("consensus_prediction_market_enabled")
        .rw<&T::impact_gate_margin>("impact_gate_margin")
        .rw<&T::internal_crossing_enabled>("internal_crossing_enabled")
        .rw<&T::metamorphic_enabled>("metamorphic_enabled")
        .rw<&T::metamorphic_size_jitter>("metamorphic_size_jitter")
        .rw<&T::metamorphic_aggression_alpha>("metamorphic_aggression_alpha")
        .rw<&T::metamorphic_aggression_beta>("metamorphic_aggression_beta")
        .rw<&T::db_path>("db_path")
        .add_to(m);
}

}  // namespace hivepy
}  // namespace quorvel::py
