// CriticalityMonitor and CriticalityReport as Python sees them.
#include "hive/criticality.hpp"
#include "hive/hive_py.hpp"

QUORVEL_PY_CLASS(quorvel::hive::CriticalityReport);
QUORVEL_PY_CLASS(quorvel::hive::CriticalityMonitor);

namespace quorvel::py::hivepy {

namespace h = quorvel::hive;
using h::CriticalityMonitor;
using h::CriticalityReport;

namespace {

// CriticalityReport::to_dict returns a vector of name/value pairs, so this wrapper turns it into a
// dict with string keys and float values, keeping the order in which to_dict lists the readings.
Ref report_dict(const CriticalityReport& r) { return Ref::steal(cast_dict<std::string, double>(r.to_dict())); }

// Python passes three dicts; their items arrive here as ordered name/value vectors, the shape
// CriticalityMonitor::compute_report takes, and its CallResult (including the ValueError for a
// non-finite spread) is handed back unchanged.
CallResult<CriticalityReport> compute_report(const CriticalityMonitor& m,
                                             OrderedMap<std::string, std::vector<double>> prices,
                                             OrderedMap<std::string, std::vector<double>> volumes,
                                             OrderedMap<std::string, double> spreads, double vpin, double bocpd,
                                             double vine) {
    return m.compute_report(prices.items, volumes.items, spreads.items, vpin, bocpd, vine);
}

}  // namespace

// Every report field is read-only from Python, and the constructor takes no arguments and goes
// through CriticalityReport::create, so a report built there holds the default readings stamped at
// construction.
void add_CriticalityReport(Module& m) {
    using R = CriticalityReport;
    Class<R>("CriticalityReport", "")
        .init<&R::create>({})
        .ro<&R::correlation_convergence>("correlation_convergence")
        .ro<&R::contagion_score>("contagion_score")
        .ro<&R::regime_shift_detected>("regime_shift_detected")
        .ro<&R::hurst_exponent>("hurst_exponent")
        .ro<&R::vol_signature_noise>("vol_signature_noise")
        .ro<&R::two_scale_vol_ratio>("two_scale_vol_ratio")
        .ro<&R::market_entropy>("market_entropy")
        .ro<&R::transfer_entropy_surge>("transfer_entropy_surge")
        .ro<&R::vpin_aggregate>("vpin_aggregate")
        .ro<&R::liquidity_score>("liquidity_score")
        .ro<&R::spread_widening>("spread_widening")
        .ro<&R::amihud_ratio>("amihud_ratio")
        .ro<&R::bocpd_probability>("bocpd_probability")
        .ro<&R::cusum_trigger_count>("cusum_trigger_count")
        .ro<&R::vine_tail_risk>("vine_tail_risk")
        .ro<&R::timestamp>("timestamp")
        .method<&R::warning_count>("warning_count")
        .method<&R::is_critical>("is_critical", {"threshold"})
        .method<&report_dict>("to_dict")
        .add_to(m);
}

// The defaults given to create repeat the initial reserve_pct, deploy_threshold and total_capital
// of the monitor's State; two of them are given an explicit display text with shown_as.
void add_CriticalityMonitor(Module& m) {
    using M = CriticalityMonitor;
    // vpin_aggregate, bocpd_probability and vine_tail_risk default to 0.0, so a caller may pass
    // only the price series, volume series and feed spreads.
    Class<M>("CriticalityMonitor", "")
        .init<&M::create>({arg("avalanche_reserve_pct") = 0.15,
                           (arg("avalanche_deploy_threshold") = 0.30).shown_as("0.30"),
                           (arg("total_capital") = 100000.0).shown_as("100000.0")})
        .method<&M::reserve_remaining>("reserve_remaining", {}, "Return the current avalanche reserve remaining.")
        .method<&M::avalanche_check>("avalanche_check", {"market_drawdown"},
                                     "Check if avalanche reserve should be deployed.\n"
                                     "Returns the amount to deploy (0.0 if below threshold).")
        .method<&compute_report>("compute_report",
                                 {"price_series", "volume_series", "feed_spreads", arg("vpin_aggregate") = 0.0,
                                  arg("bocpd_probability") = 0.0, arg("vine_tail_risk") = 0.0},
                                 "Compute a full 15-indicator criticality report.")
        .method<&M::replenish_reserve>("replenish_reserve", {"amount"},
                                       "Replenish the avalanche reserve by the given amount.")
        .add_to(m);
}

}  // namespace quorvel::py::hivepy
