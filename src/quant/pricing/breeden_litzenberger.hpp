// Risk-neutral densities from a strip of call prices by the
// Breeden-Litzenberger relation (the density is the discounted-back second
// derivative of the call price in the strike), probabilities of finishing
// above, below or between levels read from that density, and the comparison
// of such an option-implied probability with a prediction-market price.
//
// The (strike, call price) pairs are sorted by strike, stably, when the
// strikes are not ascending (a strip with a NaN strike is used as given:
// NaN has no place in the order), and equal strikes are merged into one
// point at the mean of their prices, so the density has one point per
// distinct strike. Unequal spacing uses the
// non-uniform second difference 2/(hL+hR) ((C+ - C)/hR - (C - C-)/hL);
// equally spaced strikes use the plain (C+ - 2C + C-)/h^2. Nothing here
// raises for numeric input: degenerate strips give an all-zero density.
#pragma once

#include <string>
#include <vector>

namespace quorvel::quant {

struct RiskNeutralDensity {
    std::vector<double> strikes;
    std::vector<double> densities;
    std::vector<double> cdf;
    double mean = 0.0;
    double variance = 0.0;
    std::string repr() const;
};

struct CrossAssetEdge {
    double option_implied_prob = 0.0;
    double market_price = 0.0;
    double raw_edge = 0.0;
    double adjusted_edge = 0.0;
    double confidence = 0.0;
    std::string repr() const;
};

RiskNeutralDensity risk_neutral_density(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                        double r, double t);
double implied_probability_above(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                 double threshold, double r, double t);
double implied_probability_below(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                 double threshold, double r, double t);
double implied_probability_between(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                   double lower, double upper, double r, double t);
CrossAssetEdge cross_asset_edge(double option_prob, double market_price, double transaction_cost);
double risk_premium_adjustment(double option_prob, double market_price, double historical_ratio);

}  // namespace quorvel::quant
