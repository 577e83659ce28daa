// What Python sees of the evolution module: three enums, ten immutable
// records and the nineteen functions of selection, variation, NSGA-II,
// islands, convergence and generation statistics.
#include <limits>

#include "python/classes.hpp"
#include "python/enums.hpp"
#include "python/steps.hpp"
#include "quant/research/evolution.hpp"

// The ten record types that add_records exposes to Python, one macro use each; the Class<>
// definitions below give their constructors, read-only fields and repr.
QUORVEL_PY_CLASS(quorvel::quant::EvolutionConfig);
QUORVEL_PY_CLASS(quorvel::quant::Individual);
QUORVEL_PY_CLASS(quorvel::quant::ParamBound);
QUORVEL_PY_CLASS(quorvel::quant::EvolutionResult);
QUORVEL_PY_CLASS(quorvel::quant::GenerationStats);
QUORVEL_PY_CLASS(quorvel::quant::ConvergenceState);
QUORVEL_PY_CLASS(quorvel::quant::AdaptiveMutationState);
QUORVEL_PY_CLASS(quorvel::quant::IslandConfig);
QUORVEL_PY_CLASS(quorvel::quant::NsgaIndividual);
QUORVEL_PY_CLASS(quorvel::quant::NsgaResult);

namespace quorvel::py {

using namespace quant;

namespace {

// Islands of genomes as the migration reads them: each genome converted to
// a new list of floats (the float objects of a list or tuple of floats are
// taken as they are, anything else converts as a list of floats would), so
// that migrating copies references instead of unboxing and reboxing
// every value.
struct GenomeIslands {
    // One entry per input island, in input order, each holding one Ref per genome. Each Ref is a
    // list built by load_genome for this call, so handing it on never hands the caller's own list
    // object back.
    std::vector<std::vector<Ref>> islands;
};

// Fast path: an exact list or tuple whose items are all exact floats is copied into a new list
// that shares those float objects. Anything else, such as [1.0, 2] (an int item) or a float
// subclass, is converted as a list of floats would be, giving [1.0, 2.0]. An empty list or tuple
// takes the fast path and yields a new empty list.
Ref load_genome(PyObject* g) {
    if (PyList_CheckExact(g) || PyTuple_CheckExact(g)) {
        const Py_ssize_t n = Py_SIZE(g);
        // PySequence_Fast_ITEMS reads the item array directly, which is valid here because the
        // exact list or tuple check has just passed.
        PyObject** items = PySequence_Fast_ITEMS(g);
        Py_ssize_t i = 0;
        while (i < n && PyFloat_CheckExact(items[i])) ++i;
        if (i == n) {
            // PyList_New leaves its slots empty; the loop below fills every one of them before the
            // list is returned.
            Ref out = check_ref(PyList_New(n));
            // PyList_SET_ITEM steals a reference while the input keeps its own, so each shared
            // float gets a new reference first.
            for (i = 0; i < n; ++i) PyList_SET_ITEM(out.get(), i, Py_NewRef(items[i]));
            return out;
        }
    }
    // cast returns a new reference, which steal takes over without adding another.
    return Ref::steal(Conv<std::vector<double>>::cast(Conv<std::vector<double>>::load(g)));
}

}  // namespace

template <>
struct Conv<GenomeIslands> {
    // Walks the outer iterable for islands and each island for genomes. The second callback
    // receives an item count, which is used only to reserve space in the vector being filled.
    static GenomeIslands load(PyObject* o) {
        GenomeIslands out;
        auto& islands = out.islands;
        for_each_item(
            o,
            [&](PyObject* island) {
                // The island entry is created before its genomes are read, so an island with no
                // genomes still occupies its position and stays aligned with its fitness list.
                auto& genomes = islands.emplace_back();
                for_each_item(
                    island, [&](PyObject* g) { genomes.push_back(load_genome(g)); },
                    [&](size_t n) { reserve_items(genomes, n); });
            },
            [&](size_t n) { reserve_items(islands, n); });
        return out;
    }
};

namespace {

// Each island's genomes, then copies of the emigrants it receives.
CallResult<Ref> island_migrate_lists(GenomeIslands in, const Rows& fitnesses, const IslandConfig& config) {
    const auto& islands = in.islands;
    const size_t n = islands.size();
    // island_emigrants plans from island sizes alone, so only the lengths are collected here.
    std::vector<size_t> sizes;
    sizes.reserve(n);
    for (const auto& island : islands) sizes.push_back(island.size());
    // Bad fitness lists (longer than their island, or with no matching island) are reported here,
    // before any Python list is built.
    auto plan = island_emigrants(sizes, fitnesses, config);
    if (!plan.ok()) return std::move(plan).error();
    const auto& emigrants = plan.value();
    Ref out = check_ref(PyList_New(static_cast<Py_ssize_t>(n)));
    // Ticks once per genome placed and per value copied.
    InterruptPoller poll(kConversionPollMask + 1);
    for (size_t d = 0; d < n; ++d) {
        // The source islands whose emigrants island d receives, in the order their copies are
        // appended.
        const std::vector<size_t> sources = migration_sources(n, d, config.topology);
        // The exact final length: the island's own genomes plus every emigrant from its sources.
        // For example, 4 own genomes and one source sending 2 give 6 slots, and all 6 are filled
        // below.
        size_t len = sizes[d];
        for (size_t k : sources) len += emigrants[k].size();
        Ref island = check_ref(PyList_New(static_cast<Py_ssize_t>(len)));
        Py_ssize_t at = 0;
        // The converted genomes are this call's own new lists.
        for (const Ref& g : islands[d]) {
            PyList_SET_ITEM(island.get(), at++, Py_NewRef(g.get()));
            poll.tick();
        }
        // Emigrants are appended after the island's own genomes, source by source, each source's
        // best genome first.
        for (size_t k : sources)
            for (size_t i : emigrants[k]) {
                // A full slice makes a fresh list for each emigrant. A genome sent to several
                // islands (fully connected) therefore lands as separate lists, and changing one
                // copy leaves the source island's list unchanged.
                PyList_SET_ITEM(island.get(), at++, check(PyList_GetSlice(islands[k][i].get(), 0, PY_SSIZE_T_MAX)));
                // The weight is the genome length plus one: one tick per value copied and one for
                // placing the genome.
                poll.tick(static_cast<size_t>(Py_SIZE(islands[k][i].get())) + 1);
            }
        // release hands the island's reference to out's slot, which PyList_SET_ITEM steals.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(d), island.release());
    }
    return out;
}

void add_records(Module& m) {
    add_enum<SelectionMethod>(m);
    add_enum<MigrationTopology>(m);
    add_enum<ObjectiveDirection>(m);
    // These defaults repeat the EvolutionConfig member initialisers (50, 100, 0.1, 0.7, 3, 2,
    // 0.1); a change to one side should be made to both.
    Class<EvolutionConfig>("EvolutionConfig", "Configuration for evolutionary optimization.")
        .init<&EvolutionConfig::create>({arg("pop_size") = uint32_t{50}, arg("generations") = uint32_t{100},
                                         arg("mutation_rate") = 0.1, arg("crossover_rate") = 0.7,
                                         arg("tournament_size") = uint32_t{3}, arg("elite_count") = uint32_t{2},
                                         arg("sigma") = 0.1})
        .ro<&EvolutionConfig::pop_size>("pop_size")
        .ro<&EvolutionConfig::generations>("generations")
        .ro<&EvolutionConfig::mutation_rate>("mutation_rate")
        .ro<&EvolutionConfig::crossover_rate>("crossover_rate")
        .ro<&EvolutionConfig::tournament_size>("tournament_size")
        .ro<&EvolutionConfig::elite_count>("elite_count")
        .ro<&EvolutionConfig::sigma>("sigma")
        .repr<&EvolutionConfig::repr>()
        .add_to(m);
    // The Python default fitness is negative infinity, not the struct's 0.0, and the signature
    // displays it as "...".
    Class<Individual>("Individual", "A single individual (genome + fitness).")
        .init<&Individual::create>(
            {"genome", (arg("fitness") = -std::numeric_limits<double>::infinity()).shown_as("...")})
        .ro<&Individual::genome>("genome")
        .ro<&Individual::fitness>("fitness")
        .repr<&Individual::repr>()
        .add_to(m);
    // name, min_val and max_val have no defaults; only is_discrete defaults to false.
    Class<ParamBound>("ParamBound", "Bounds for a single parameter.")
        .init<&ParamBound::create>({"name", "min_val", "max_val", arg("is_discrete") = false})
        .ro<&ParamBound::name>("name")
        .ro<&ParamBound::min_val>("min_val")
        .ro<&ParamBound::max_val>("max_val")
        .ro<&ParamBound::is_discrete>("is_discrete")
        .repr<&ParamBound::repr>()
        .add_to(m);
    Class<EvolutionResult>("EvolutionResult", "Result of evolution optimization.")
        .ro<&EvolutionResult::best_genome>("best_genome")
        .ro<&EvolutionResult::best_fitness>("best_fitness")
        .ro<&EvolutionResult::generations_run>("generations_run")
        .ro<&EvolutionResult::fitness_history>("fitness_history")
        .repr<&EvolutionResult::repr>()
        .add_to(m);
    Class<GenerationStats>("GenerationStats", "Per-generation statistics.")
        .ro<&GenerationStats::generation>("generation")
        .ro<&GenerationStats::population_size>("population_size")
        .ro<&GenerationStats::best_fitness>("best_fitness")
        .ro<&GenerationStats::median_fitness>("median_fitness")
        .ro<&GenerationStats::mean_fitness>("mean_fitness")
        .ro<&GenerationStats::worst_fitness>("worst_fitness")
        .ro<&GenerationStats::std_fitness>("std_fitness")
        .ro<&GenerationStats::diversity>("diversity")
        .repr<&GenerationStats::repr>()
        .add_to(m);
    Class<ConvergenceState>("ConvergenceState", "Convergence detection state.")
        .ro<&ConvergenceState::converged>("converged")
        .ro<&ConvergenceState::reason>("reason")
        .ro<&ConvergenceState::generations_without_improvement>("generations_without_improvement")
        .ro<&ConvergenceState::best_fitness>("best_fitness")
        .repr<&ConvergenceState::repr>()
        .add_to(m);
    Class<AdaptiveMutationState>("AdaptiveMutationState", "Adaptive mutation state tracking.")
        .ro<&AdaptiveMutationState::sigma>("sigma")
        .ro<&AdaptiveMutationState::success_count>("success_count")
        .ro<&AdaptiveMutationState::total_count>("total_count")
        .ro<&AdaptiveMutationState::success_rate>("success_rate")
        .repr<&AdaptiveMutationState::repr>()
        .add_to(m);
    // The defaults match the IslandConfig member initialisers; the Ring topology default is
    // displayed as "...".
    Class<IslandConfig>("IslandConfig", "Island model configuration.")
        .init<&IslandConfig::create>({arg("n_islands") = uint32_t{4}, arg("migration_interval") = uint32_t{5},
                                      arg("migration_count") = uint32_t{2},
                                      (arg("topology") = MigrationTopology::Ring).shown_as("...")})
        .ro<&IslandConfig::n_islands>("n_islands")
        .ro<&IslandConfig::migration_interval>("migration_interval")
        .ro<&IslandConfig::migration_count>("migration_count")
        .ro<&IslandConfig::topology>("topology")
        .repr<&IslandConfig::repr>()
        .add_to(m);
    // Only index and objectives are constructor arguments; rank and crowding_distance are exposed
    // read-only.
    Class<NsgaIndividual>("NsgaIndividual", "NSGA-II individual with multi-objective fitness.")
        .init<&NsgaIndividual::create>({"index", "objectives"})
        .ro<&NsgaIndividual::index>("index")
        .ro<&NsgaIndividual::objectives>("objectives")
        .ro<&NsgaIndividual::rank>("rank")
        .ro<&NsgaIndividual::crowding_distance>("crowding_distance")
        .repr<&NsgaIndividual::repr>()
        .add_to(m);
    Class<NsgaResult>("NsgaResult", "Result of NSGA-II selection.")
        .ro<&NsgaResult::selected_indices>("selected_indices")
        .ro<&NsgaResult::pareto_front_indices>("pareto_front_indices")
        .ro<&NsgaResult::fronts>("fronts")
        .repr<&NsgaResult::repr>()
        .add_to(m);
}

// The default seed for every seeded function below. Each call builds its own generator from it, so
// repeating a call with the same arguments gives the same draws.
constexpr uint64_t kSeed = 42;

}  // namespace

void register_evolution(Module& m) {
    add_records(m);
    // Seeded selectors default to one index drawn with kSeed; the header's rule holds: count
    // indices, each below the fitness list's size.
    m.def<&tournament_select>(
        "tournament_select",
        {"fitnesses", arg("tournament_size") = uint32_t{3}, arg("count") = uint32_t{1}, arg("seed") = kSeed},
        "Tournament selection: select `count` individuals from population.");
    m.def<&uniform_select>("uniform_select",
                           {"fitnesses", arg("count") = uint32_t{1}, arg("seed") = kSeed},
                           "Uniform selection: random with equal probability.");
    m.def<&roulette_select>(
        "roulette_select", {"fitnesses", arg("count") = uint32_t{1}, arg("seed") = kSeed},
        "Roulette wheel selection: probability proportional to fitness.\n\n"
        "Fitnesses are shifted so the minimum becomes a small positive value,\n"
        "ensuring valid probabilities even with negative fitnesses.");
    m.def<&rank_select>(
        "rank_select", {"fitnesses", arg("count") = uint32_t{1}, arg("seed") = kSeed},
        "Rank-based selection: probability proportional to rank position.\n\n"
        "Individuals are sorted by fitness. Rank 1 (worst) gets weight 1,\n"
        "rank N (best) gets weight N. Higher-ranked individuals are more\n"
        "likely to be selected.");
    // ucb1_select takes no seed; its result depends only on the fitnesses, the counts and
    // total_selections.
    m.def<&ucb1_select>(
        "ucb1_select", {"fitnesses", "selection_counts", "total_selections", arg("count") = uint32_t{1}},
        "UCB1 selection: Upper Confidence Bound 1.\n\n"
        "Balances exploitation (high fitness) with exploration (rarely selected).\n"
        "Formula: score_i + sqrt(2 * ln(T) / n_i)\n\n"
        "Reference: Auer et al. (2002) \"Finite-time Analysis of the Multiarmed Bandit Problem\"\n"
        "Used in the ProFiT evolutionary framework for parent selection\n"
        "to balance exploring undersampled strategies with exploiting known good ones.");
    m.def<&epsilon_greedy_select>(
        "epsilon_greedy_select",
        {"fitnesses", arg("epsilon") = 0.1, arg("count") = uint32_t{1}, arg("seed") = kSeed},
        "Epsilon-greedy selection: with probability epsilon pick random, else pick best.");
    // gaussian_mutate returns a CallResult, so its errors reach Python as exceptions instead of a
    // value.
    m.def<&gaussian_mutate>("gaussian_mutate",
                            {"genome", "bounds_min", "bounds_max", "is_discrete", arg("sigma") = 0.1,
                             arg("rate") = 0.1, arg("seed") = kSeed},
                            "Gaussian mutation: mutate genome values with Gaussian noise.");
    // The default rate here is 0.5, while EvolutionConfig's crossover_rate defaults to 0.7.
    m.def<&uniform_crossover>("uniform_crossover",
                              {"parent_a", "parent_b", arg("rate") = 0.5, arg("seed") = kSeed},
                              "Uniform crossover: combine two parent genomes.");
    m.def<&init_population>(
        "init_population",
        {"bounds_min", "bounds_max", "is_discrete", arg("pop_size") = uint32_t{50}, arg("seed") = kSeed},
        "Initialize a random population within bounds.");
    // The four NSGA-II functions refuse NaN objectives with ValueError, as the header describes.
    m.def<&non_dominated_sort>(
        "non_dominated_sort", {"objectives"},
        "Fast non-dominated sorting (NSGA-II).\n\n"
        "Returns fronts where fronts[0] is the Pareto front (non-dominated set),\n"
        "fronts[1] is dominated only by front 0, etc. A NaN objective raises ValueError.\n\n"
        "Based on Deb et al. (2002) \"A Fast and Elitist Multiobjective Genetic Algorithm: NSGA-II\"");
    m.def<&crowding_distance_assign>(
        "crowding_distance_assign", {"objectives", "front_indices"},
        "Compute crowding distance for individuals in a front.\n\n"
        "Returns crowding distances for each individual in the front.\n"
        "Boundary individuals get infinite distance. Interior individuals get\n"
        "distance proportional to the objective space around them.");
    m.def<&nsga2_select>(
        "nsga2_select", {"objectives", "n_select"},
        "NSGA-II selection: select N individuals using front rank + crowding distance.\n\n"
        "Multi-objective evolutionary optimization. Individuals are sorted by\n"
        "Pareto dominance rank (lower is better). Within the same rank,\n"
        "individuals with higher crowding distance are preferred to maintain diversity.");
    m.def<&pareto_front>("pareto_front", {"objectives"},
                         "Extract the Pareto front (non-dominated set) indices.");
    // Exposed under the name island_migrate. The islands argument is read through
    // Conv<GenomeIslands>, and fitnesses come as a separate list of per-island lists.
    m.def<&island_migrate_lists>(
        "island_migrate", {"islands", "fitnesses", "config"},
        "Perform island migration: move top genomes between islands.\n\n"
        "Each island is a list of (genome, fitness) pairs. Migration copies the\n"
        "top-K genomes from source islands to destination islands based on the topology.");
    m.def<&island_selection_methods>(
        "island_selection_methods", {"n_islands"},
        "Get the default selection method for each island.\n\n"
        "Assigns different selection methods to each island for diversity,\n"
        "following the ProFiT framework's approach of per-island specialization.\n"
        "Methods cycle through: RouletteWheel, Rank, UCB1, EpsilonGreedy.");
    // min_improvement defaults to 1e-4 and is displayed as "1e-4" in the signature.
    m.def<&check_convergence>(
        "check_convergence",
        {"best_fitness", "diversity", "prev_best_fitness", "gens_without_improvement",
         arg("patience") = uint32_t{20}, (arg("min_improvement") = 1e-4).shown_as("1e-4"),
         arg("diversity_threshold") = 0.01},
        "Check if evolution has converged.\n\n"
        "Returns convergence state based on:\n"
        "1. Patience: no improvement for `patience` generations\n"
        "2. Diversity collapse: population diversity below threshold");
    m.def<&adapt_mutation_sigma>(
        "adapt_mutation_sigma",
        {"current_sigma", "success_count", "total_count", arg("target_success_rate") = 0.2,
         arg("adaptation_factor") = 1.5, arg("sigma_min") = 0.001, arg("sigma_max") = 2.0},
        "Adapt mutation sigma using the 1/5 success rule.\n\n"
        "If the success rate is above the target (default 0.2), increase sigma\n"
        "to explore more broadly. If below, decrease sigma to fine-tune.\n\n"
        "Reference: Rechenberg (1973) \"Evolutionsstrategie\"\n"
        "Also used in the Continuous Program Search framework\n"
        "for adapting mutation strength based on acceptance rates.");
    // Non-finite genes raise ValueError, and pairwise distances that overflow give infinity.
    m.def<&population_diversity>(
        "population_diversity", {"population"},
        "Compute population diversity as the mean pairwise distance between genomes.\n\n"
        "Uses normalized L2 distance. Returns 0.0 for populations with fewer than\n"
        "2 individuals. Higher values indicate more diverse populations.\n"
        "A NaN or infinite gene raises ValueError.");
    // Non-finite fitnesses are left out of every statistic but still counted in population_size.
    m.def<&compute_generation_stats>("compute_generation_stats", {"generation", "fitnesses"},
                                     "Compute per-generation statistics from fitness values.\n\n"
                                     "NaN and infinite fitnesses (a strategy that never traded) are left out\n"
                                     "of the statistics; population_size counts every value.");
}

}  // namespace quorvel::py
