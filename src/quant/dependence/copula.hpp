// Bivariate copulas of five one-parameter families (Gaussian, Student-t with
// 4 degrees of freedom, Clayton, Gumbel, Frank): distribution functions,
// densities, maximum-likelihood fits by golden-section search with selection
// by AIC, seeded sampling, and the rank transform into pseudo-observations.
//
// The vine copulas build on the same core (`select_best_copula`,
// `bivariate_copula_cdf`), so every number here is fixed by the algorithm:
// u and v are clamped to [1e-10, 0.9999999999] before use, densities are
// floored at 1e-30, and non-finite results become 0. The Student-t copula
// is the true bivariate t (its distribution function by the Dunnett-Sobel
// closed form for even degrees of freedom), consistent with its density and
// its sampler.
//
// Repeated distribution values at one margin (the vine sampler inverts a
// conditional distribution by bisection) can reuse that margin's quantile:
// `copula_margin` computes it once and `copula_cdf_prepared` gives exactly
// `bivariate_copula_cdf`.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/enum_info.hpp"
#include "core/error.hpp"

namespace quorvel::quant {

enum class CopulaFamily : uint8_t { Gaussian = 0, StudentT = 1, Clayton = 2, Gumbel = 3, Frank = 4 };

namespace enum_tables {
inline constexpr EnumMember copula_family_members[] = {
    {"Gaussian", 0}, {"StudentT", 1}, {"Clayton", 2}, {"Gumbel", 3}, {"Frank", 4}};
inline constexpr EnumInfo copula_family_info{"CopulaFamily", "Copula family for bivariate dependence modeling.",
                                             copula_family_members};
}  // namespace enum_tables

struct CopulaFit {
    CopulaFamily family = CopulaFamily::Gaussian;
    double parameter = 0.0;
    double log_likelihood = 0.0;
    double aic = 0.0;
    double kendall_tau = 0.0;
    std::string repr() const;
};

// ---- numerical pieces -----------------------------------------------------------

// x clamped into [1e-10, 0.9999999999].
double copula_clamp(double x);

// Student-t (4 degrees of freedom) distribution function through the
// regularised incomplete beta function (continued fraction, modified Lentz),
// and its inverse by 100 bisection steps on [-30, 30].
double t4_cdf(double t);
double t4_quantile(double p);

// P(X <= a, Y <= b) for standard normals with correlation rho.
double bivariate_normal_cdf(double a, double b, double rho);

// P(X <= a, Y <= b) for the standard bivariate t with 4 degrees of freedom
// and correlation rho.
double bivariate_t4_cdf(double a, double b, double rho);

// C(u, v) of a family with parameter theta; accepts any floats.
double bivariate_copula_cdf(CopulaFamily family, double theta, double u, double v);

// c(u, v) of a family, floored at 1e-30.
double copula_density(CopulaFamily family, double theta, double u, double v);

// One margin prepared for repeated distribution values: the clamped value
// and, for the Gaussian and Student-t families, its quantile.
struct CopulaMargin {
    double u = 0.0;
    double x = 0.0;
};
CopulaMargin copula_margin(CopulaFamily family, double u);
// Equal to bivariate_copula_cdf(family, theta, a.u, b.u).
double copula_cdf_prepared(CopulaFamily family, double theta, const CopulaMargin& a, const CopulaMargin& b);

// Sum of ln c over the pairs (u[i], v[i]), i < len(u); -1e18 when not finite.
double copula_log_likelihood(CopulaFamily family, double theta, std::span<const double> u,
                             std::span<const double> v);

// Maximum-likelihood fit of one family over its range (no validation;
// len(v) >= len(u)).
CopulaFit fit_copula_family(CopulaFamily family, std::span<const double> u, std::span<const double> v);

// Fits the five families in order and keeps the smallest AIC (ties keep the
// earlier family).
CopulaFit select_best_copula(std::span<const double> u, std::span<const double> v);

// Pseudo-observations: (mean 0-based rank of the value's tie group + 0.5) /
// (n + 1), clamped. Ties are values within 1e-15 of their group's first
// value in ascending order.
std::vector<double> rank_transform(const std::vector<double>& data);

// ---- what Python calls ----------------------------------------------------------------

CallResult<CopulaFit> fit_copula(const std::vector<double>& u, const std::vector<double>& v, CopulaFamily family);
CallResult<CopulaFit> best_copula(const std::vector<double>& u, const std::vector<double>& v);
CallResult<std::vector<std::pair<double, double>>> copula_sample(CopulaFamily family, double parameter, uint64_t n,
                                                                 uint64_t seed);
double copula_cdf(CopulaFamily family, double parameter, double u, double v);

}  // namespace quorvel::quant

namespace quorvel {
template <>
struct EnumTraits<quant::CopulaFamily> {
    static constexpr const EnumInfo& info = quant::enum_tables::copula_family_info;
};
}  // namespace quorvel
