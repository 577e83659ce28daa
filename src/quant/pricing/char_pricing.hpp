// Cash-or-nothing binary options (pay 1 at expiry when the underlying ends
// above the strike) under three models whose characteristic function of
// the log return is known in closed form: Heston stochastic volatility,
// Merton jump diffusion and Variance Gamma. The probability of finishing
// above the strike comes from the characteristic function by Gil-Pelaez
// inversion; the price is that probability discounted at the rate r, and a
// delta and a vega-like sensitivity come from finite differences of the
// price. `implied_vol_from_binary` solves the lognormal binary price for
// the volatility.
//
// The Merton probability comes instead from its exact Poisson mixture of
// normal probabilities, the terms left out weighing less than 1e-16: with
// jumps of (nearly) fixed size and little diffusion the characteristic
// function hardly decays, and no inversion grid of reasonable size resolves
// it. The inversion remains for what the series cannot take: a non-finite
// input (NaN then gives 0, as everywhere here) or a mixture with more than
// 2^20 terms to add one by one (only past about 3e9 jumps expected, where
// the characteristic function decays fast).
//
// The inversion integral runs over the whole half line, accurate to about
// 1e-10: adaptive Gauss-Kronrod panels growing geometrically up to half a
// period of the integrand's asymptotic oscillation, then half-period panels
// whose partial sums are extrapolated by Wynn's epsilon algorithm (the slowly
// decaying Variance Gamma integrand needs it), stopping once the
// characteristic function has decayed below rounding.
#pragma once

#include <cstdint>
#include <string>

#include "core/enum_info.hpp"
#include "core/error.hpp"

namespace quorvel::quant {

enum class PricingModel : uint8_t { Heston = 0, MertonJump = 1, VarianceGamma = 2 };

namespace enum_tables {
inline constexpr EnumMember pricing_model_members[] = {{"Heston", 0}, {"MertonJump", 1}, {"VarianceGamma", 2}};
inline constexpr EnumInfo pricing_model_info{"PricingModel", "", pricing_model_members};
}  // namespace enum_tables

struct HestonParams {
    double v0 = 0.04, kappa = 2.0, theta = 0.04, sigma_v = 0.3, rho = -0.7;
    static CallResult<HestonParams> create(double v0, double kappa, double theta, double sigma_v, double rho);
    std::string repr() const;
};

struct MertonParams {
    double jump_intensity = 0.1, jump_mean = -0.1, jump_vol = 0.2;
    static CallResult<MertonParams> create(double jump_intensity, double jump_mean, double jump_vol);
    std::string repr() const;
};

struct VGParams {
    double sigma = 0.2, theta = -0.1, nu = 0.5;
    static CallResult<VGParams> create(double sigma, double theta, double nu);
    std::string repr() const;
};

struct BinaryPrice {
    double price = 0.0, delta = 0.0, vega = 0.0;
    PricingModel model = PricingModel::Heston;
    std::string repr() const;
};

CallResult<BinaryPrice> binary_price_heston(double strike, double time_to_expiry, const HestonParams& params,
                                            double r, double s0);
CallResult<BinaryPrice> binary_price_merton(double strike, double time_to_expiry, double vol,
                                            const MertonParams& params, double r, double s0);
CallResult<BinaryPrice> binary_price_vg(double strike, double time_to_expiry, const VGParams& params, double r,
                                        double s0);
CallResult<double> implied_vol_from_binary(double price, double strike, double time_to_expiry, double r, double s0);

}  // namespace quorvel::quant

namespace quorvel {
template <>
struct EnumTraits<quant::PricingModel> {
    static constexpr const EnumInfo& info = quant::enum_tables::pricing_model_info;
};
}  // namespace quorvel
