"""The pricing and volatility modules publish their classes and functions in
their registration order, and their steps in the module's step order."""

import _quorvel as q

STEPS = [  # in the module initialiser's order
    ["StopPolicy", "longstaff_schwartz", "should_exit", "generate_gbm_paths"],
    ["SignaturePlot", "volatility_signature", "two_scale_realized_vol", "noise_variance_estimate",
     "optimal_sampling_frequency"],
    ["PricingModel", "HestonParams", "MertonParams", "VGParams", "BinaryPrice", "binary_price_heston",
     "binary_price_merton", "binary_price_vg", "implied_vol_from_binary"],
    ["SyntheticOption", "VolSurfacePoint", "TermStructurePoint", "SpreadStrategy", "build_options_chain",
     "vol_surface", "term_structure", "synthetic_butterfly", "synthetic_straddle", "calendar_spread_legs"],
    ["BeliefVolSurface"],
    ["RiskNeutralDensity", "CrossAssetEdge", "risk_neutral_density", "implied_probability_above",
     "implied_probability_below", "implied_probability_between", "cross_asset_edge", "risk_premium_adjustment"],
]


def test_registration_order():
    wanted = [n for step in STEPS for n in step]
    assert [n for n in q.__all__ if n in set(wanted)] == wanted
