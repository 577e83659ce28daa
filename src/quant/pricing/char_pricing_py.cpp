// What Python sees of the char_pricing module: the PricingModel enum, the
// three model parameter records (validated constructors, read-only fields),
// the BinaryPrice result and the four pricing functions.
#include "python/classes.hpp"
#include "python/enums.hpp"
#include "python/steps.hpp"
#include "quant/pricing/char_pricing.hpp"

QUORVEL_PY_CLASS(quorvel::quant::HestonParams);
QUORVEL_PY_CLASS(quorvel::quant::MertonParams);
QUORVEL_PY_CLASS(quorvel::quant::VGParams);
QUORVEL_PY_CLASS(quorvel::quant::BinaryPrice);

namespace quorvel::py {

using namespace quant;

// Registration runs the enum, then the four records, then the four functions; the functions take
// the records and return BinaryPrice, whose model field is a PricingModel.
void register_char_pricing(Module& m) {
    add_enum<PricingModel>(m);
    // Construction goes through HestonParams::create, whose CallResult carries any validation
    // failure back to Python. Every field is bound read-only, so a record cannot change after
    // create has accepted it. The Python defaults repeat the struct's member initialisers and must
    // be kept in step with them.
    Class<HestonParams>("HestonParams", "")
        .init<&HestonParams::create>({arg("v0") = 0.04, arg("kappa") = 2.0, arg("theta") = 0.04,
                                      arg("sigma_v") = 0.3, (arg("rho") = -0.7).shown_as("...")})
        .ro<&HestonParams::v0>("v0")
        .ro<&HestonParams::kappa>("kappa")
        .ro<&HestonParams::theta>("theta")
        .ro<&HestonParams::sigma_v>("sigma_v")
        .ro<&HestonParams::rho>("rho")
        .repr<&HestonParams::repr>()
        .add_to(m);
    // Same pattern as HestonParams: jump_mean is the one negative default here and, like rho and
    // the VG theta, is given shown_as("...").
    Class<MertonParams>("MertonParams", "")
        .init<&MertonParams::create>({arg("jump_intensity") = 0.1, (arg("jump_mean") = -0.1).shown_as("..."),
                                      arg("jump_vol") = 0.2})
        .ro<&MertonParams::jump_intensity>("jump_intensity")
        .ro<&MertonParams::jump_mean>("jump_mean")
        .ro<&MertonParams::jump_vol>("jump_vol")
        .repr<&MertonParams::repr>()
        .add_to(m);
    Class<VGParams>("VGParams", "")
        .init<&VGParams::create>({arg("sigma") = 0.2, (arg("theta") = -0.1).shown_as("..."), arg("nu") = 0.5})
        .ro<&VGParams::sigma>("sigma")
        .ro<&VGParams::theta>("theta")
        .ro<&VGParams::nu>("nu")
        .repr<&VGParams::repr>()
        .add_to(m);
    // No init is bound, so Python gets a BinaryPrice only as the result of the three pricing
    // functions.
    Class<BinaryPrice>("BinaryPrice", "")
        .ro<&BinaryPrice::price>("price")
        .ro<&BinaryPrice::delta>("delta")
        .ro<&BinaryPrice::vega>("vega")
        .ro<&BinaryPrice::model>("model")
        .repr<&BinaryPrice::repr>()
        .add_to(m);

    // With the defaults r = 0 and s0 = 1, a call prices at zero rate against a unit spot, so
    // strike is then relative to spot.
    m.def<&binary_price_heston>("binary_price_heston",
                                {"strike", "time_to_expiry", "params", arg("r") = 0.0, arg("s0") = 1.0},
                                "Price a binary option under the Heston stochastic volatility model.");
    // Merton alone takes the diffusion vol as its own argument, ahead of params, matching the C++
    // argument order.
    m.def<&binary_price_merton>("binary_price_merton",
                                {"strike", "time_to_expiry", "vol", "params", arg("r") = 0.0, arg("s0") = 1.0},
                                "Price a binary option under the Merton jump-diffusion model.");
    m.def<&binary_price_vg>("binary_price_vg",
                            {"strike", "time_to_expiry", "params", arg("r") = 0.0, arg("s0") = 1.0},
                            "Price a binary option under the Variance Gamma model.");
    m.def<&implied_vol_from_binary>("implied_vol_from_binary",
                                    {"price", "strike", "time_to_expiry", arg("r") = 0.0, arg("s0") = 1.0},
                                    "Implied vol from a binary option price using bisection.");
}

}  // namespace quorvel::py
