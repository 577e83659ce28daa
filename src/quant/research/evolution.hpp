// Building blocks of evolutionary and multi-objective search on plain lists
// of floats: parent selection, variation, NSGA-II sorting and selection, an
// island model, convergence tests and per-generation statistics. The caller
// drives the generations; nothing here keeps state between calls. Seeded
// operators build their own 64-bit LCG per call starting at seed + 1.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/enum_info.hpp"
#include "core/error.hpp"

namespace quorvel::quant {

enum class SelectionMethod : uint8_t { Tournament = 0, Uniform = 1, RouletteWheel = 2, Rank = 3, Ucb1 = 4, EpsilonGreedy = 5 };
enum class MigrationTopology : uint8_t { Ring = 0, FullyConnected = 1 };
enum class ObjectiveDirection : uint8_t { Maximize = 0, Minimize = 1 };

namespace enum_tables {
inline constexpr EnumMember selection_method_members[] = {{"Tournament", 0}, {"Uniform", 1}, {"RouletteWheel", 2},
                                                          {"Rank", 3},       {"Ucb1", 4},    {"EpsilonGreedy", 5}};
inline constexpr EnumInfo selection_method_info{
    "SelectionMethod",
    "Selection method for choosing parents during evolution.\n\n"
    "Six methods from uniform exploration to UCB1 exploitation, matching the\n"
    "selection strategies described in the ProFiT framework.",
    selection_method_members, EnumStr::Name};
inline constexpr EnumMember migration_topology_members[] = {{"Ring", 0}, {"FullyConnected", 1}};
inline constexpr EnumInfo migration_topology_info{"MigrationTopology",
                                                  "Topology for inter-island migration in the island model.",
                                                  migration_topology_members, EnumStr::Name};
inline constexpr EnumMember objective_direction_members[] = {{"Maximize", 0}, {"Minimize", 1}};
inline constexpr EnumInfo objective_direction_info{"ObjectiveDirection",
                                                   "Whether to maximize or minimize an objective in NSGA-II.",
                                                   objective_direction_members, EnumStr::Name};
}  // namespace enum_tables

using Rows = std::vector<std::vector<double>>;
using IndexList = std::vector<uint32_t>;

struct EvolutionConfig {
    uint32_t pop_size = 50;
    uint32_t generations = 100;
    double mutation_rate = 0.1;
    double crossover_rate = 0.7;
    uint32_t tournament_size = 3;
    uint32_t elite_count = 2;
    double sigma = 0.1;
    static EvolutionConfig create(uint32_t pop_size, uint32_t generations, double mutation_rate,
                                  double crossover_rate, uint32_t tournament_size, uint32_t elite_count,
                                  double sigma);
    std::string repr() const;
};

struct Individual {
    std::vector<double> genome;
    double fitness = 0.0;
    static Individual create(std::vector<double> genome, double fitness);
    std::string repr() const;
};

struct ParamBound {
    std::string name;
    double min_val = 0.0;
    double max_val = 0.0;
    bool is_discrete = false;
    static ParamBound create(std::string name, double min_val, double max_val, bool is_discrete);
    std::string repr() const;
};

struct EvolutionResult {
    std::vector<double> best_genome;
    double best_fitness = 0.0;
    uint32_t generations_run = 0;
    std::vector<double> fitness_history;
    std::string repr() const;
};

struct GenerationStats {
    uint32_t generation = 0;
    uint32_t population_size = 0;
    double best_fitness = 0.0;
    double median_fitness = 0.0;
    double mean_fitness = 0.0;
    double worst_fitness = 0.0;
    double std_fitness = 0.0;
    double diversity = 0.0;
    std::string repr() const;
};

struct ConvergenceState {
    bool converged = false;
    std::string reason;
    uint32_t generations_without_improvement = 0;
    double best_fitness = 0.0;
    std::string repr() const;
};

struct AdaptiveMutationState {
    double sigma = 0.0;
    uint32_t success_count = 0;
    uint32_t total_count = 0;
    double success_rate = 0.0;
    std::string repr() const;
};

struct IslandConfig {
    uint32_t n_islands = 4;
    uint32_t migration_interval = 5;
    uint32_t migration_count = 2;
    MigrationTopology topology = MigrationTopology::Ring;
    static IslandConfig create(uint32_t n_islands, uint32_t migration_interval, uint32_t migration_count,
                               MigrationTopology topology);
    std::string repr() const;
};

struct NsgaIndividual {
    uint32_t index = 0;
    std::vector<double> objectives;
    uint32_t rank = 0;
    double crowding_distance = 0.0;
    static NsgaIndividual create(uint32_t index, std::vector<double> objectives);
    std::string repr() const;
};

struct NsgaResult {
    IndexList selected_indices;
    IndexList pareto_front_indices;
    std::vector<IndexList> fronts;
    std::string repr() const;
};

// ---- selection (each result holds `count` indices below n; empty for n 0) ----
// A count whose result cannot be held in memory throws std::bad_alloc before
// anything is drawn.
IndexList tournament_select(const std::vector<double>& fitnesses, uint32_t tournament_size, uint32_t count,
                            uint64_t seed);
IndexList uniform_select(const std::vector<double>& fitnesses, uint32_t count, uint64_t seed);
IndexList roulette_select(const std::vector<double>& fitnesses, uint32_t count, uint64_t seed);
IndexList rank_select(const std::vector<double>& fitnesses, uint32_t count, uint64_t seed);
IndexList ucb1_select(const std::vector<double>& fitnesses, const std::vector<uint64_t>& selection_counts,
                      uint64_t total_selections, uint32_t count);
IndexList epsilon_greedy_select(const std::vector<double>& fitnesses, double epsilon, uint32_t count,
                                uint64_t seed);

// ---- variation ----
CallResult<std::vector<double>> gaussian_mutate(const std::vector<double>& genome,
                                                const std::vector<double>& bounds_min,
                                                const std::vector<double>& bounds_max,
                                                const std::vector<bool>& is_discrete, double sigma, double rate,
                                                uint64_t seed);
std::vector<double> uniform_crossover(const std::vector<double>& parent_a, const std::vector<double>& parent_b,
                                      double rate, uint64_t seed);
// Throws std::bad_alloc before drawing when the population cannot be held.
Rows init_population(const std::vector<double>& bounds_min, const std::vector<double>& bounds_max,
                     const std::vector<bool>& is_discrete, uint32_t pop_size, uint64_t seed);
AdaptiveMutationState adapt_mutation_sigma(double current_sigma, uint32_t success_count, uint32_t total_count,
                                           double target_success_rate, double adaptation_factor, double sigma_min,
                                           double sigma_max);

// ---- NSGA-II (every objective maximised) ----
// A NaN objective is a ValueError in the sort, the selection, the front and
// the crowding distance: NaN compares neither way, so dominance could run in
// a circle and leave individuals in no front at all, and one NaN in a front
// made its neighbours' distances NaN.
bool dominates(const std::vector<double>& a, const std::vector<double>& b);
CallResult<std::vector<IndexList>> non_dominated_sort(const Rows& objectives);
CallResult<std::vector<double>> crowding_distance_assign(const Rows& objectives, const IndexList& front_indices);
CallResult<NsgaResult> nsga2_select(const Rows& objectives, uint32_t n_select);
CallResult<IndexList> pareto_front(const Rows& objectives);

// ---- islands ----
// Islands are lists of genomes; a migration copies each island's best
// genomes (by its fitness list) to the end of its destination islands (the
// next island for a ring, every other island when fully connected), source
// islands in order. A fitness list longer than its island, or a fitness
// list without an island, is a ValueError (also with fewer than two
// islands). The genomes are never read, so the plan works on sizes only:
// `island_emigrants` gives, per source island, the positions of the genomes
// it sends (best first; none with fewer than two islands) and
// `migration_sources` the source islands whose emigrants island `d`
// receives, in order.
CallResult<std::vector<std::vector<size_t>>> island_emigrants(const std::vector<size_t>& island_sizes,
                                                              const Rows& fitnesses, const IslandConfig& config);
std::vector<size_t> migration_sources(size_t n_islands, size_t d, MigrationTopology topology);
std::vector<SelectionMethod> island_selection_methods(uint32_t n_islands);

// ---- convergence and statistics ----
ConvergenceState check_convergence(double best_fitness, double diversity, double prev_best_fitness,
                                   uint32_t gens_without_improvement, uint32_t patience, double min_improvement,
                                   double diversity_threshold);
// A NaN or infinite gene is a ValueError (a distance through it means
// nothing); genes so far apart that a distance overflows give infinity.
CallResult<double> population_diversity(const Rows& population);
// Statistics over the finite fitnesses: a NaN (a strategy that never traded)
// or an infinite fitness is left out, and none finite gives zeros as an empty
// list does; population_size counts every fitness.
GenerationStats compute_generation_stats(uint32_t generation, std::span<const double> fitnesses);

}  // namespace quorvel::quant

namespace quorvel {
template <>
struct EnumTraits<quant::SelectionMethod> {
    static constexpr const EnumInfo& info = quant::enum_tables::selection_method_info;
};
template <>
struct EnumTraits<quant::MigrationTopology> {
    static constexpr const EnumInfo& info = quant::enum_tables::migration_topology_info;
};
template <>
struct EnumTraits<quant::ObjectiveDirection> {
    static constexpr const EnumInfo& info = quant::enum_tables::objective_direction_info;
};
}  // namespace quorvel
