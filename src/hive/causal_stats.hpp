// Statistics for one ordered pair of return series (x the candidate cause,
// y the candidate effect, n the aligned length): a Granger F-test with five
// lags and its p-value from the regularised incomplete beta function, a
// transfer entropy over tertile bins, and the lead-lag of largest absolute
// cross-correlation. Pure functions; they report no errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quorvel::hive {

struct OlsFit {
    std::vector<double> coefficients;
    double rss = 0.0;
};

// Least squares through the normal equations (XᵀX + 1e-10 I) β = Xᵀt, solved
// by Gauss-Jordan elimination with partial pivoting; a singular system gives
// zero coefficients and the residual sum of the zero fit. `rows` holds the
// design row-major, `k` columns per row.
OlsFit ols_fit(std::span<const double> rows, std::size_t k, std::span<const double> targets);

// I_x(a, b) by the continued fraction (modified Lentz, at most 199 steps).
double regularized_incomplete_beta(double x, double a, double b);

struct GrangerResult {
    double f = 0.0;
    double p = 1.0;
};

// Does x Granger-cause y (lag order 5)? F = 0 and p = 1 when n < 13 or the
// test has no degrees of freedom left.
GrangerResult granger_f_test(std::span<const double> x, std::span<const double> y, std::size_t n);

// The residual sum of squares of the restricted (y-only) regression that
// granger_f_test runs; callers testing many x against one y can compute it
// once and pass it to granger_f_test_with.
double granger_restricted_rss(std::span<const double> y, std::size_t n);
GrangerResult granger_f_test_with(std::span<const double> x, std::span<const double> y, std::size_t n,
                                  double rss_restricted);

// Bin 0, 1 or 2 of each value against the thresholds at 1/3 and 2/3 of the
// sorted values (a value equal to a threshold falls into the lower bin).
std::vector<uint8_t> tertile_bins(std::span<const double> values);

// Transfer entropy from x to y in nats (history 1, tertile bins of each
// whole sequence), never below 0; 0 when n < 7.
double causal_transfer_entropy(std::span<const double> x, std::span<const double> y, std::size_t n);
// The same from precomputed bins of the whole sequences.
double causal_transfer_entropy_binned(std::span<const uint8_t> bx, std::span<const uint8_t> by, std::size_t n);

// The lag k in [-L, L] (L = min(n/3, 20)) maximising |corr(y[t], x[t+k])|;
// negative when x leads y.
int32_t best_lead_lag(std::span<const double> x, std::span<const double> y, std::size_t n);

}  // namespace quorvel::hive
