// Logit-space pricing: a prediction-market price read as a probability and
// handled in its log-odds. Conversions (logit, the overflow-free sigmoid
// and its first two derivatives), a reservation price and a spread in
// logit space, position sensitivities to the log-odds, and the split of a
// position's P&L between two observations into directional, curvature,
// belief-volatility, correlation and residual parts. Probabilities are
// first limited to [1e-15, 1 - 1e-15] (NaN passes through).
#pragma once

#include <string>

namespace quorvel::quant {

struct LogitGreeks {
    double delta = 0.0;
    double gamma = 0.0;
    double theta = 0.0;
    double belief_vega = 0.0;
    std::string repr() const;
};

struct LogitPnlAttribution {
    double directional = 0.0;
    double curvature = 0.0;
    double belief_vega_pnl = 0.0;
    double correlation_vega_pnl = 0.0;
    double residual = 0.0;
    std::string repr() const;
};

double logit(double p);
double sigmoid(double x);
double sigmoid_prime(double x);
double sigmoid_double_prime(double x);
double logit_reservation_price(double mid, double inventory, double gamma, double belief_vol, double t);
double logit_optimal_spread(double belief_vol, double inventory, double gamma, double kappa, double t);
LogitGreeks logit_greeks(double price, double size, bool is_yes, double t_hours, double belief_vol);
LogitPnlAttribution logit_pnl_decompose(double p_before, double p_after, double size, bool is_yes,
                                        double vol_before, double vol_after, double corr_before,
                                        double corr_after);

}  // namespace quorvel::quant
