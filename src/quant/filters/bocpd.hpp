// Bayesian online change-point detection for scalar data: after each
// observation the detector holds the posterior distribution of the current
// run length (observations since the last change) under a constant hazard
// H = 1 / hazard_rate and a Normal-Inverse-Gamma prior, with one posterior
// record per run length; the predictive density of a run is a Student-t.
//
// The distribution is capped at 2000 run lengths: the mass that would fall
// beyond the cap joins the longest kept run length (a long stationary run
// must not look like a change). Tail entries below 1e-30 are trimmed.
//
// The state sits behind the object's mutex; every method is const. A batch
// runs on a copy of the state that is stored only when the whole batch is
// done, so a batch is applied entirely or (refused, interrupted) not at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/guarded.hpp"

namespace quorvel::quant {

struct BocpdResult {
    double change_prob = 0.0;
    uint64_t most_likely_run_length = 0;
    bool is_changepoint = false;

    std::string repr() const;
};

// Normal-Inverse-Gamma posterior of one run: mean, mean-precision count,
// shape, rate.
struct NigStats {
    double mu, kappa, alpha, beta;
};

struct BocpdState {
    std::vector<double> dist;     // run-length probabilities, 1..2000 entries
    std::vector<NigStats> stats;  // one record per entry of dist
    double hazard_rate = 0.0;
    NigStats prior{};
    uint64_t n_observations = 0;
    // Per run length r: the alpha-only part of the Student-t log density,
    // (nu + 1) / 2 and ln_gamma((nu + 1) / 2) - ln_gamma(nu / 2). The shape
    // of run r is always alpha0 plus r halves, so these are computed once.
    std::vector<double> half_nu1, lg_diff;
};

class BocpdDetector {
public:
    static constexpr size_t kMaxRunLengths = 2000;

    static CallResult<BocpdDetector> create(double hazard_rate, double mu0, double kappa0, double alpha0,
                                            double beta0);

    CallResult<BocpdResult> update(double observation) const;
    std::vector<double> run_length_distribution() const;
    uint64_t most_likely_run_length() const;
    double change_probability() const;
    void reset() const;
    uint64_t n_observations() const;
    CallResult<std::vector<BocpdResult>> run_batch(std::vector<double> observations) const;
    double expected_run_length() const;
    std::string repr() const;

private:
    explicit BocpdDetector(BocpdState s) : g_(std::move(s)) {}
    Guarded<BocpdState> g_;
};

}  // namespace quorvel::quant
