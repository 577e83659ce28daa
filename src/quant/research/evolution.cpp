#include "quant/research/evolution.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <optional>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/lcg.hpp"
#include "core/polled_sort.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"
#include "quant/numerics/nan_order.hpp"

namespace quorvel::quant {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Every seeded operator starts its own generator at seed + 1 (mod 2^64).
LcgRng seeded(uint64_t seed) { return LcgRng{seed + 1}; }

uint32_t index_below(LcgRng& rng, size_t n) { return static_cast<uint32_t>(rng.next_u64() % n); }

// Index of the largest value: a later index takes over unless the current
// candidate is strictly greater (ties go to the last; NaN passes through).
size_t scan_best(const std::vector<double>& v) {
    size_t cand = 0;
    for (size_t j = 1; j < v.size(); ++j)
        if (!(v[cand] > v[j])) cand = j;
    return cand;
}

// Room for a result of `count` indices, or std::bad_alloc before any draw.
IndexList reserve_picks(uint32_t count) {
    if (!allocation_fits(count, sizeof(uint32_t))) throw std::bad_alloc();
    IndexList out;
    out.reserve(count);
    return out;
}

// Rounds half away from zero, the rounding of discrete genes.
double round_gene(double x) { return std::round(x); }


// A pick by walking the weights in order: x minus w[0], w[1], ... until the
// remainder is <= 0; that index, or n - 1 when none qualifies. Large
// populations make the walk O(n) per pick, so a binary search over the
// running sums `cum` decides instead wherever the answer is certain: the
// walk's remainders and the running sums each carry at most (n + 1) roundings
// of size eps * total, so an x more than `margin` away from the sums on both
// sides of the found index is decided the same way by both; only an x within
// the margin is walked. Valid for finite positive weights only.
struct WeightWalk {
    const std::vector<double>& w;
    std::vector<double> cum;
    double margin = 0.0;
    bool fast = false;

    explicit WeightWalk(const std::vector<double>& weights) : w(weights) {
        const size_t n = w.size();
        if (n < 64) return;
        double acc = 0.0;
        for (double x : w) {
            if (!(std::isfinite(x) && x > 0.0)) return;
            acc += x;
        }
        if (!std::isfinite(acc)) return;
        cum.reserve(n);
        acc = 0.0;
        for (double x : w) cum.push_back(acc += x);
        margin = 8.0 * static_cast<double>(n + 2) * std::numeric_limits<double>::epsilon() * acc;
        fast = true;
    }

    size_t walk(double x) const {
        for (size_t i = 0; i < w.size(); ++i) {
            x -= w[i];
            if (x <= 0.0) return i;
        }
        return w.size() - 1;
    }

    size_t pick(double x) const {
        if (!fast || !(x >= 0.0)) return walk(x);
        const size_t n = w.size();
        const size_t i = static_cast<size_t>(std::lower_bound(cum.begin(), cum.end(), x) - cum.begin());
        const bool below_prev = i == 0 || x - cum[i - 1] > margin;
        if (i >= n - 1) {
            // Index n - 1 is the answer whether or not it qualifies.
            if (x - cum[n - 2] > margin) return n - 1;
        } else if (below_prev && cum[i] - x > margin) {
            return i;
        }
        return walk(x);
    }
};

}  // namespace

// ---- records ------------------------------------------------------------------------

EvolutionConfig EvolutionConfig::create(uint32_t pop_size, uint32_t generations, double mutation_rate,
                                        double crossover_rate, uint32_t tournament_size, uint32_t elite_count,
                                        double sigma) {
    return {pop_size, generations, mutation_rate, crossover_rate, tournament_size, elite_count, sigma};
}

std::string EvolutionConfig::repr() const {
    std::string s = "EvolutionConfig(pop=" + std::to_string(pop_size) + ", gen=" + std::to_string(generations) +
                    ", mut_rate=";
    append_fixed(s, mutation_rate, 2);
    s += ", cx_rate=";
    append_fixed(s, crossover_rate, 2);
    return s + ")";
}

Individual Individual::create(std::vector<double> genome, double fitness) { return {std::move(genome), fitness}; }

std::string Individual::repr() const {
    std::string s = "Individual(dim=" + std::to_string(genome.size()) + ", fitness=";
    append_fixed(s, fitness, 6);
    return s + ")";
}

ParamBound ParamBound::create(std::string name, double min_val, double max_val, bool is_discrete) {
    return {std::move(name), min_val, max_val, is_discrete};
}

std::string ParamBound::repr() const {
    std::string s = "ParamBound('" + name + "', [";
    append_fixed(s, min_val, 2);
    s += ", ";
    append_fixed(s, max_val, 2);
    s += "], discrete=";
    s += fmt_bool(is_discrete);
    return s + ")";
}

std::string EvolutionResult::repr() const {
    std::string s = "EvolutionResult(fitness=";
    append_fixed(s, best_fitness, 6);
    return s + ", gens=" + std::to_string(generations_run) + ")";
}

std::string GenerationStats::repr() const {
    std::string s = "GenerationStats(gen=" + std::to_string(generation) + ", best=";
    append_fixed(s, best_fitness, 4);
    s += ", median=";
    append_fixed(s, median_fitness, 4);
    s += ", diversity=";
    append_fixed(s, diversity, 4);
    return s + ")";
}

std::string ConvergenceState::repr() const {
    if (converged) return "ConvergenceState(converged=True, reason='" + reason + "')";
    return "ConvergenceState(converged=False, stale_gens=" + std::to_string(generations_without_improvement) + ")";
}

std::string AdaptiveMutationState::repr() const {
    std::string s = "AdaptiveMutationState(sigma=";
    append_fixed(s, sigma, 4);
    s += ", success_rate=";
    append_fixed(s, success_rate, 2);
    return s + ")";
}

IslandConfig IslandConfig::create(uint32_t n_islands, uint32_t migration_interval, uint32_t migration_count,
                                  MigrationTopology topology) {
    return {n_islands, migration_interval, migration_count, topology};
}

std::string IslandConfig::repr() const {
    return "IslandConfig(islands=" + std::to_string(n_islands) + ", interval=" + std::to_string(migration_interval) +
           ", topology=" + std::string(member_name(topology)) + ")";
}

NsgaIndividual NsgaIndividual::create(uint32_t index, std::vector<double> objectives) {
    return {index, std::move(objectives), 0, 0.0};
}

std::string NsgaIndividual::repr() const {
    std::string s = "NsgaIndividual(idx=" + std::to_string(index) + ", rank=" + std::to_string(rank) + ", crowd=";
    append_fixed(s, crowding_distance, 4);
    return s + ")";
}

std::string NsgaResult::repr() const {
    return "NsgaResult(selected=" + std::to_string(selected_indices.size()) +
           ", pareto_size=" + std::to_string(pareto_front_indices.size()) + ")";
}

// ---- selection ----------------------------------------------------------------------

IndexList tournament_select(const std::vector<double>& f, uint32_t tournament_size, uint32_t count, uint64_t seed) {
    const size_t n = f.size();
    if (n == 0 || count == 0) return {};
    IndexList out = reserve_picks(count);
    const size_t k = std::min<size_t>(tournament_size, n);
    LcgRng rng = seeded(seed);
    InterruptPoller poller(1 << 16);
    for (uint32_t c = 0; c < count; ++c) {
        uint32_t winner = index_below(rng, n);
        double best = f[winner];
        for (size_t t = 1; t < k; ++t) {
            uint32_t j = index_below(rng, n);
            if (f[j] > best) {
                winner = j;
                best = f[j];
            }
        }
        out.push_back(winner);
        poller.tick(std::max<size_t>(k, 1));
    }
    return out;
}

IndexList uniform_select(const std::vector<double>& f, uint32_t count, uint64_t seed) {
    const size_t n = f.size();
    if (n == 0 || count == 0) return {};
    IndexList out = reserve_picks(count);
    LcgRng rng = seeded(seed);
    InterruptPoller poller(1 << 16);
    for (uint32_t c = 0; c < count; ++c) {
        out.push_back(index_below(rng, n));
        poller.tick();
    }
    return out;
}

IndexList roulette_select(const std::vector<double>& f, uint32_t count, uint64_t seed) {
    const size_t n = f.size();
    if (n == 0 || count == 0) return {};
    IndexList out = reserve_picks(count);
    double lo = kInf;
    for (double x : f)
        if (x < lo) lo = x;
    std::vector<double> w(n);
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        w[i] = (f[i] - lo) + 0.000001;
        total += w[i];
    }
    const WeightWalk walker(w);
    LcgRng rng = seeded(seed);
    InterruptPoller poller(1 << 16);
    for (uint32_t c = 0; c < count; ++c) {
        out.push_back(static_cast<uint32_t>(walker.pick(rng.next_f64() * total)));
        poller.tick(walker.fast ? 64 : n);
    }
    return out;
}

IndexList rank_select(const std::vector<double>& f, uint32_t count, uint64_t seed) {
    const size_t n = f.size();
    if (n == 0 || count == 0) return {};
    IndexList out = reserve_picks(count);
    IndexList order(n);
    std::iota(order.begin(), order.end(), 0u);
    polled_stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ascending_nan_last(f[a], f[b]); });
    const double total = static_cast<double>(static_cast<uint64_t>(n) * (static_cast<uint64_t>(n) + 1) / 2);
    std::vector<double> rank_weight(n);
    for (size_t p = 0; p < n; ++p) rank_weight[p] = static_cast<double>(p + 1);
    const WeightWalk walker(rank_weight);
    LcgRng rng = seeded(seed);
    InterruptPoller poller(1 << 16);
    for (uint32_t c = 0; c < count; ++c) {
        out.push_back(order[walker.pick(rng.next_f64() * total)]);
        poller.tick(walker.fast ? 64 : n);
    }
    return out;
}

IndexList ucb1_select(const std::vector<double>& f, const std::vector<uint64_t>& counts, uint64_t total_selections,
                      uint32_t count) {
    const size_t n = f.size();
    if (n == 0 || count == 0) return {};
    IndexList out = reserve_picks(count);
    double lo = kInf, hi = -kInf;
    for (double x : f) {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    const double spread = hi - lo;
    const double range = spread > 1e-12 ? spread : 1e-12;
    const double l = 2.0 * std::log(static_cast<double>(total_selections + 1));
    std::vector<double> score(n);
    for (size_t i = 0; i < n; ++i) {
        double c = i < counts.size() ? static_cast<double>(std::max<uint64_t>(counts[i], 1)) : 1.0;
        score[i] = finite_or_zero(std::sqrt(l / c) + (f[i] - lo) / range);
    }
    InterruptPoller poller(1 << 16);
    for (uint32_t c = 0; c < count; ++c) {
        size_t best = scan_best(score);
        out.push_back(static_cast<uint32_t>(best));
        score[best] = -kInf;
        poller.tick(n);
    }
    return out;
}

IndexList epsilon_greedy_select(const std::vector<double>& f, double epsilon, uint32_t count, uint64_t seed) {
    const size_t n = f.size();
    if (n == 0 || count == 0) return {};
    IndexList out = reserve_picks(count);
    const uint32_t best = static_cast<uint32_t>(scan_best(f));
    LcgRng rng = seeded(seed);
    InterruptPoller poller(1 << 16);
    for (uint32_t c = 0; c < count; ++c) {
        out.push_back(rng.next_f64() < epsilon ? index_below(rng, n) : best);
        poller.tick();
    }
    return out;
}

// ---- variation ----------------------------------------------------------------------

CallResult<std::vector<double>> gaussian_mutate(const std::vector<double>& genome,
                                                const std::vector<double>& bounds_min,
                                                const std::vector<double>& bounds_max,
                                                const std::vector<bool>& is_discrete, double sigma, double rate,
                                                uint64_t seed) {
    std::vector<double> result = genome;
    const size_t m = std::min({genome.size(), bounds_min.size(), bounds_max.size()});
    // The clamp below needs an ordered pair of numbers for every gene; all genes are checked
    // before any is drawn, so a bad bound is refused whichever genes the rate picks.
    for (size_t i = 0; i < m; ++i) {
        const double lo = bounds_min[i], hi = bounds_max[i];
        if (!(lo <= hi))
            return PlainError::value("bounds of gene " + std::to_string(i) +
                                     " must satisfy bounds_min <= bounds_max (got " + fmt_plain(lo) + " and " +
                                     fmt_plain(hi) + ")");
    }
    LcgRng rng = seeded(seed);
    for (size_t i = 0; i < m; ++i) {
        if (!(rng.next_f64() < rate)) continue;
        const double lo = bounds_min[i], hi = bounds_max[i];
        const double ua = rng.next_f64();
        const double ub = rng.next_f64();
        const double z = std::sqrt(-2.0 * std::log(std::max(ua, 0.000000000000001))) *
                         std::cos(2.0 * 3.141592653589793 * ub);
        double x = result[i] + (hi - lo) * (z * sigma);
        if (x < lo)
            x = lo;
        else if (x > hi)
            x = hi;
        if (i < is_discrete.size() && is_discrete[i]) x = round_gene(x);
        result[i] = x;
    }
    return result;
}

std::vector<double> uniform_crossover(const std::vector<double>& a, const std::vector<double>& b, double rate,
                                      uint64_t seed) {
    const size_t len = std::min(a.size(), b.size());
    std::vector<double> child;
    child.reserve(len);
    LcgRng rng = seeded(seed);
    for (size_t i = 0; i < len; ++i) child.push_back(rng.next_f64() < rate ? b[i] : a[i]);
    return child;
}

Rows init_population(const std::vector<double>& bounds_min, const std::vector<double>& bounds_max,
                     const std::vector<bool>& is_discrete, uint32_t pop_size, uint64_t seed) {
    const size_t dim = std::min(bounds_min.size(), bounds_max.size());
    uint64_t cells = 0;
    if (!checked_mul(pop_size, dim, cells) || !allocation_fits(cells, sizeof(double)) ||
        !allocation_fits(pop_size, sizeof(std::vector<double>)))
        throw std::bad_alloc();
    Rows pop;
    pop.reserve(pop_size);
    LcgRng rng = seeded(seed);
    InterruptPoller poller(1 << 16);
    for (uint32_t p = 0; p < pop_size; ++p) {
        std::vector<double> g;
        g.reserve(dim);
        for (size_t i = 0; i < dim; ++i) {
            double v = rng.next_f64() * (bounds_max[i] - bounds_min[i]) + bounds_min[i];
            if (i < is_discrete.size() && is_discrete[i]) v = round_gene(v);
            g.push_back(v);
        }
        pop.push_back(std::move(g));
        poller.tick(dim + 1);
    }
    return pop;
}

AdaptiveMutationState adapt_mutation_sigma(double current_sigma, uint32_t success_count, uint32_t total_count,
                                           double target_success_rate, double adaptation_factor, double sigma_min,
                                           double sigma_max) {
    AdaptiveMutationState st{current_sigma, success_count, total_count, 0.0};
    if (total_count == 0) return st;
    st.success_rate = static_cast<double>(success_count) / static_cast<double>(total_count);
    // fmin/fmax ignore a NaN operand, as the rule wants.
    if (st.success_rate > target_success_rate)
        st.sigma = std::fmin(current_sigma * adaptation_factor, sigma_max);
    else if (st.success_rate < target_success_rate)
        st.sigma = std::fmax(current_sigma / adaptation_factor, sigma_min);
    return st;
}

// ---- NSGA-II --------------------------------------------------------------------------

// A comparison with NaN counts neither way: a dominates b when no common
// objective of a is below b's and at least one is above.
bool dominates(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t k = std::min(a.size(), b.size());
    bool better = false;
    for (size_t i = 0; i < k; ++i) {
        if (a[i] < b[i]) return false;
        if (a[i] > b[i]) better = true;
    }
    return better;
}

namespace {

// ValueError naming the first NaN objective among rows `rows` (every row
// when null; indices past the end are skipped).
std::optional<PlainError> find_nan_objective(const Rows& obj, const IndexList* rows) {
    auto check = [&](size_t r) -> std::optional<PlainError> {
        const std::vector<double>& row = obj[r];
        for (size_t k = 0; k < row.size(); ++k)
            if (std::isnan(row[k]))
                return PlainError::value("objectives[" + std::to_string(r) + "][" + std::to_string(k) +
                                         "] is NaN; give it a number to rank it (for instance -inf)");
        return std::nullopt;
    };
    if (rows == nullptr) {
        for (size_t r = 0; r < obj.size(); ++r)
            if (auto e = check(r)) return e;
    } else {
        for (uint32_t r : *rows)
            if (r < obj.size())
                if (auto e = check(r)) return e;
    }
    return std::nullopt;
}

std::vector<IndexList> sort_fronts(const Rows& obj) {
    const size_t n = obj.size();
    std::vector<IndexList> fronts;
    if (n == 0) return fronts;
    std::vector<IndexList> dominated(n);
    std::vector<uint64_t> dom_count(n, 0);
    IndexList first;
    for (size_t p = 0; p < n; ++p) {
        for (size_t q = 0; q < n; ++q) {
            if (q == p) continue;
            if (dominates(obj[p], obj[q]))
                dominated[p].push_back(static_cast<uint32_t>(q));
            else if (dominates(obj[q], obj[p]))
                ++dom_count[p];
        }
        if (dom_count[p] == 0) first.push_back(static_cast<uint32_t>(p));
        if ((p & 63) == 63) poll_interrupt();
    }
    fronts.push_back(std::move(first));
    for (;;) {
        IndexList next;
        for (uint32_t p : fronts.back())
            for (uint32_t q : dominated[p])
                if (--dom_count[q] == 0) next.push_back(q);
        if (next.empty()) break;
        fronts.push_back(std::move(next));
    }
    return fronts;
}

std::vector<double> crowding_distances(const Rows& obj, const IndexList& front) {
    const size_t m = front.size();
    if (m == 0) return {};
    if (m <= 2) return std::vector<double>(m, kInf);
    std::vector<double> dist(m, 0.0);
    const size_t k_count = front[0] < obj.size() ? obj[front[0]].size() : 0;
    std::vector<double> val(m);
    std::vector<size_t> order(m);
    for (size_t k = 0; k < k_count; ++k) {
        for (size_t j = 0; j < m; ++j) {
            const uint32_t r = front[j];
            val[j] = r < obj.size() && k < obj[r].size() ? obj[r][k] : 0.0;
        }
        std::iota(order.begin(), order.end(), size_t{0});
        polled_stable_sort(order.begin(), order.end(),
                           [&](size_t a, size_t b) { return ascending_nan_last(val[a], val[b]); });
        dist[order.front()] = kInf;
        dist[order.back()] = kInf;
        const double range = val[order.back()] - val[order.front()];
        if (std::abs(range) < 1e-12) continue;
        for (size_t p = 1; p + 1 < m; ++p) dist[order[p]] += (val[order[p + 1]] - val[order[p - 1]]) / range;
    }
    return dist;
}

}  // namespace

CallResult<std::vector<IndexList>> non_dominated_sort(const Rows& obj) {
    if (auto e = find_nan_objective(obj, nullptr)) return *e;
    return sort_fronts(obj);
}

CallResult<std::vector<double>> crowding_distance_assign(const Rows& obj, const IndexList& front) {
    if (auto e = find_nan_objective(obj, &front)) return *e;
    return crowding_distances(obj, front);
}

CallResult<NsgaResult> nsga2_select(const Rows& obj, uint32_t n_select) {
    NsgaResult res;
    if (auto e = find_nan_objective(obj, nullptr)) return *e;
    if (obj.empty()) return res;
    res.fronts = sort_fronts(obj);
    res.pareto_front_indices = res.fronts.front();
    for (const IndexList& front : res.fronts) {
        const size_t room = n_select - res.selected_indices.size();
        if (front.size() <= room) {
            res.selected_indices.insert(res.selected_indices.end(), front.begin(), front.end());
            continue;
        }
        std::vector<double> dist = crowding_distances(obj, front);
        std::vector<size_t> order(front.size());
        std::iota(order.begin(), order.end(), size_t{0});
        // Descending by distance, NaN last, ties in front order.
        polled_stable_sort(order.begin(), order.end(),
                           [&](size_t a, size_t b) { return descending_nan_last(dist[a], dist[b]); });
        for (size_t i = 0; i < room; ++i) res.selected_indices.push_back(front[order[i]]);
        break;
    }
    return res;
}

CallResult<IndexList> pareto_front(const Rows& obj) {
    if (auto e = find_nan_objective(obj, nullptr)) return *e;
    std::vector<IndexList> fronts = sort_fronts(obj);
    if (fronts.empty()) return IndexList{};
    return std::move(fronts.front());
}

// ---- islands --------------------------------------------------------------------------

CallResult<std::vector<std::vector<size_t>>> island_emigrants(const std::vector<size_t>& island_sizes,
                                                              const Rows& fitnesses, const IslandConfig& config) {
    const size_t n = island_sizes.size();
    // The fitness lists are checked in every case, also when there is nothing to migrate.
    if (fitnesses.size() > n)
        return PlainError::value("got " + std::to_string(fitnesses.size()) + " fitness lists for " +
                                 std::to_string(n) + " islands");
    for (size_t k = 0; k < fitnesses.size(); ++k)
        if (fitnesses[k].size() > island_sizes[k])
            return PlainError::value("fitness list " + std::to_string(k) + " has " +
                                     std::to_string(fitnesses[k].size()) + " values but island " +
                                     std::to_string(k) + " has " + std::to_string(island_sizes[k]) + " genomes");
    std::vector<std::vector<size_t>> emigrants(n);
    if (n < 2) return emigrants;
    for (size_t k = 0; k < fitnesses.size(); ++k) {
        const std::vector<double>& fit = fitnesses[k];
        std::vector<size_t> order(fit.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return descending_nan_last(fit[a], fit[b]); });
        const size_t m = std::min<size_t>({island_sizes[k], config.migration_count, fit.size()});
        emigrants[k].assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m));
    }
    return emigrants;
}

std::vector<size_t> migration_sources(size_t n_islands, size_t d, MigrationTopology topology) {
    std::vector<size_t> out;
    for (size_t k = 0; k < n_islands; ++k)
        if (topology == MigrationTopology::Ring ? (k + 1) % n_islands == d : k != d) out.push_back(k);
    return out;
}

std::vector<SelectionMethod> island_selection_methods(uint32_t n_islands) {
    static constexpr SelectionMethod cycle[] = {SelectionMethod::RouletteWheel, SelectionMethod::Rank,
                                                SelectionMethod::Ucb1, SelectionMethod::EpsilonGreedy};
    if (!allocation_fits(n_islands, 64)) throw std::bad_alloc();
    std::vector<SelectionMethod> out;
    out.reserve(n_islands);
    for (uint32_t i = 0; i < n_islands; ++i) out.push_back(cycle[i % 4]);
    return out;
}

// ---- convergence and statistics ---------------------------------------------------------

ConvergenceState check_convergence(double best_fitness, double diversity, double prev_best_fitness,
                                   uint32_t gens_without_improvement, uint32_t patience, double min_improvement,
                                   double diversity_threshold) {
    ConvergenceState st;
    const bool improved = (best_fitness - prev_best_fitness) > min_improvement;
    // The count saturates instead of wrapping back to 0.
    st.generations_without_improvement =
        improved ? 0
                 : (gens_without_improvement == std::numeric_limits<uint32_t>::max() ? gens_without_improvement
                                                                                     : gens_without_improvement + 1);
    st.best_fitness = improved ? best_fitness : prev_best_fitness;
    if (st.generations_without_improvement >= patience) {
        st.converged = true;
        st.reason = "No improvement for " + std::to_string(st.generations_without_improvement) +
                    " generations (patience=" + std::to_string(patience) + ")";
    } else if (diversity >= 0.0 && diversity < diversity_threshold) {
        st.converged = true;
        st.reason = "Diversity collapsed to " + fmt_fixed(diversity, 6) +
                    " (threshold=" + fmt_fixed(diversity_threshold, 6) + ")";
    }
    return st;
}

namespace {

// Squared Euclidean distance over the common positions, summed in order.
double squared_distance(const std::vector<double>& a, const std::vector<double>& b) {
    const size_t len = std::min(a.size(), b.size());
    double ss = 0.0;
    for (size_t l = 0; l < len; ++l) {
        const double d = a[l] - b[l];
        ss += d * d;
    }
    return ss;
}

// population_diversity when every genome has the same length: the genomes
// are stored position-major (position l of genome j at l * n + j), so eight
// neighbouring genomes j are compared with genome i at once, each in its own
// lane. Every pair still sums its positions in order and its distance is
// added to the running sum in the order of j, so the result is the same as
// pair by pair. `cols` has room for dim * n values; false when stopped by an
// interrupt (see QUORVEL_CPU_CLONES).
QUORVEL_CPU_CLONES bool diversity_sum_uniform(const Rows& pop, size_t dim, double scale, double* cols,
                                              double& sum) noexcept {
    using Lanes = double __attribute__((vector_size(32)));
    constexpr size_t kLanes = 8;
    const size_t n = pop.size();
    for (size_t j = 0; j < n; ++j)
        for (size_t l = 0; l < dim; ++l) cols[l * n + j] = pop[j][l];
    sum = 0.0;
    QuietInterruptPoller poller(1 << 18);
    for (size_t i = 0; i < n; ++i) {
        const double* a = pop[i].data();
        size_t j = i + 1;
        for (; j + kLanes <= n; j += kLanes) {
            Lanes s0 = {}, s1 = {};
            for (size_t l = 0; l < dim; ++l) {
                const double x = a[l];
                const double* c = cols + l * n + j;
                Lanes c0, c1;
                std::memcpy(&c0, c, sizeof c0);
                std::memcpy(&c1, c + 4, sizeof c1);
                const Lanes d0 = x - c0, d1 = x - c1;
                s0 += d0 * d0;
                s1 += d1 * d1;
            }
            for (int k = 0; k < 4; ++k) sum += std::sqrt(s0[k]) / scale;
            for (int k = 0; k < 4; ++k) sum += std::sqrt(s1[k]) / scale;
            if (poller.tick(kLanes * (dim + 1))) return false;
        }
        for (; j < n; ++j) {
            sum += std::sqrt(squared_distance(pop[i], pop[j])) / scale;
            if (poller.tick(dim + 1)) return false;
        }
    }
    return true;
}

}  // namespace

CallResult<double> population_diversity(const Rows& pop) {
    const size_t n = pop.size();
    for (size_t j = 0; j < n; ++j)
        for (size_t l = 0; l < pop[j].size(); ++l)
            if (!std::isfinite(pop[j][l]))
                return PlainError::value("population[" + std::to_string(j) + "][" + std::to_string(l) +
                                         "] is not finite");
    if (n < 2) return 0.0;
    const size_t dim = pop[0].size();
    if (dim == 0) return 0.0;
    const double scale = static_cast<double>(dim);
    const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
    const bool uniform = std::all_of(pop.begin(), pop.end(), [&](const auto& g) { return g.size() == dim; });
    if (uniform) {
        std::vector<double> cols(dim * n);
        double sum = 0.0;
        if (!diversity_sum_uniform(pop, dim, scale, cols.data(), sum)) raise_interrupt();
        // The genes are finite, so the mean is a number; it is infinite only
        // when a distance overflows, and then the genomes are as far apart
        // as they can be, never "collapsed".
        return sum / pairs;
    }
    double sum = 0.0;
    InterruptPoller poller(1 << 18);
    for (size_t i = 0; i < n; ++i) {
        const std::vector<double>& a = pop[i];
        size_t j = i + 1;
        // Four pairs at a time when the genomes share one length: four
        // independent sums, each in position order, keep the floating-point
        // units busy without changing any pair's result.
        for (; j + 4 <= n; j += 4) {
            const std::vector<double>&b0 = pop[j], &b1 = pop[j + 1], &b2 = pop[j + 2], &b3 = pop[j + 3];
            const size_t len = a.size();
            if (b0.size() != len || b1.size() != len || b2.size() != len || b3.size() != len) break;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (size_t l = 0; l < len; ++l) {
                const double x = a[l];
                const double d0 = x - b0[l], d1 = x - b1[l], d2 = x - b2[l], d3 = x - b3[l];
                s0 += d0 * d0;
                s1 += d1 * d1;
                s2 += d2 * d2;
                s3 += d3 * d3;
            }
            sum += std::sqrt(s0) / scale;
            sum += std::sqrt(s1) / scale;
            sum += std::sqrt(s2) / scale;
            sum += std::sqrt(s3) / scale;
            poller.tick(4 * (len + 1));
        }
        for (; j < n; ++j) {
            sum += std::sqrt(squared_distance(a, pop[j])) / scale;
            poller.tick(std::min(a.size(), pop[j].size()) + 1);
        }
    }
    return sum / pairs;
}

namespace {

// Order-preserving keys: unsigned comparison of the keys orders the numbers
// as less-than does (with -0.0 just below 0.0) and puts every NaN last.
inline uint64_t order_key(double x) {
    const uint64_t b = std::bit_cast<uint64_t>(x);
    const uint64_t k = (b >> 63) ? ~b : b | (uint64_t{1} << 63);
    return std::isnan(x) ? UINT64_MAX : k;
}

double from_order_key(uint64_t k) {
    return std::bit_cast<double>((k >> 63) ? k & ~(uint64_t{1} << 63) : ~k);
}

// The key of rank `r` (from 0) in the ascending order of the values' keys,
// given the count of keys per value of their top 16 bits: only the keys of
// the bucket that holds rank r are selected among.
uint64_t select_key(std::span<const double> f, const std::vector<uint32_t>& count, size_t r) {
    size_t bucket = 0, below = 0;
    while (below + count[bucket] <= r) below += count[bucket++];
    std::vector<uint64_t> in;
    in.reserve(count[bucket]);
    for (double x : f) {
        const uint64_t k = order_key(x);
        if ((k >> 48) == bucket) in.push_back(k);
    }
    const size_t at = r - below;
    std::nth_element(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
    return in[at];
}

// The sum of (x - mean)^2 in index order, kept apart so its running sum
// stays in a register.
[[gnu::noinline]] double squared_deviations(std::span<const double> f, double mean) {
    double ss = 0.0;
    for (double x : f) ss += (x - mean) * (x - mean);
    return ss;
}

// The value of the smallest (largest) key; when that is a zero, the first
// zero of the input, as the first smallest (largest) under less-than, where
// -0.0 and 0.0 are equal. (A NaN extreme is reported as 0.0 whatever its bits.)
double extreme_value(uint64_t key, std::span<const double> f) {
    const double v = from_order_key(key);
    if (v != 0.0) return v;
    for (double x : f)
        if (x == 0.0) return x;
    return v;
}

}  // namespace

GenerationStats compute_generation_stats(uint32_t generation, std::span<const double> f) {
    GenerationStats st;
    st.generation = generation;
    const size_t n = f.size();
    if (n == 0) return st;
    // One pass takes the sum (index order), the extreme order keys and the
    // count of keys per bucket for the median's selection: the key work
    // runs while each addition waits on the one before. Another pass takes
    // the squared deviations.
    const bool counted = n <= UINT32_MAX;
    std::vector<uint32_t> count(counted ? size_t{1} << 16 : 0, 0);
    uint64_t kmin = UINT64_MAX, kmax = 0;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum += f[i];
        const uint64_t k = order_key(f[i]);
        kmin = k < kmin ? k : kmin;
        kmax = k > kmax ? k : kmax;
        if (counted) ++count[k >> 48];
    }
    if (!std::isfinite(from_order_key(kmin)) || !std::isfinite(from_order_key(kmax))) {
        // A NaN (a strategy that never traded) or an infinite fitness: the
        // statistics are those of the finite fitnesses, so one such value
        // cannot turn the best into 0.0 or move the median with its position.
        std::vector<double> finite;
        finite.reserve(n);
        for (double x : f)
            if (std::isfinite(x)) finite.push_back(x);
        GenerationStats part = compute_generation_stats(generation, finite);
        part.population_size = static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
        return part;
    }
    const double mean = sum / static_cast<double>(n);
    const double ss = squared_deviations(f, mean);
    double median;
    if (counted) {
        median = from_order_key(select_key(f, count, n / 2));
    } else {
        std::vector<uint64_t> keys(n);
        for (size_t i = 0; i < n; ++i) keys[i] = order_key(f[i]);
        std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n / 2), keys.end());
        median = from_order_key(keys[n / 2]);
    }
    const double sd = std::sqrt(ss / static_cast<double>(n));
    const double lowest = extreme_value(kmin, f), highest = extreme_value(kmax, f);
    st.population_size = static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
    double div = 0.0;
    if (std::abs(mean) > 0.000000000001) {
        const double q = sd / std::abs(mean);
        if (std::isfinite(q)) div = q;
    }
    st.best_fitness = finite_or_zero(highest);
    st.worst_fitness = finite_or_zero(lowest);
    st.median_fitness = finite_or_zero(median);
    st.mean_fitness = finite_or_zero(mean);
    st.std_fitness = finite_or_zero(sd);
    st.diversity = div;
    return st;
}

}  // namespace quorvel::quant
