// Regular vine copulas over three or more variables, in two shapes: the
// canonical vine (tree t pairs root t with every later variable given the
// earlier roots) and the drawable vine (tree t pairs i with i + t + 1 given
// the variables between them). Every pair copula is chosen and fitted by
// the copula module's AIC selection; the conditional distributions are
// central differences of its distribution function.
//
// Fitting and sampling follow the standard conditional recursions: each
// later tree is fitted on pseudo-observations conditioned on exactly the
// edge's conditioning set (for the drawable vine both the forward and the
// backward transform of every edge are carried), and sampling inverts
// every variable's conditional distribution from the highest tree down,
// conditioning on the matching conditional values of the variables already
// drawn. Samples therefore follow the fitted model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/enum_info.hpp"
#include "core/error.hpp"
#include "quant/dependence/copula.hpp"

namespace quorvel::quant {

enum class VineType : uint8_t { CVine = 0, DVine = 1 };

namespace enum_tables {
inline constexpr EnumMember vine_type_members[] = {{"CVine", 0}, {"DVine", 1}};
inline constexpr EnumInfo vine_type_info{"VineType", "Type of vine copula structure.", vine_type_members};
}  // namespace enum_tables

struct PairCopula {
    CopulaFamily family = CopulaFamily::Gaussian;
    double parameter = 0.0;
    uint64_t var1 = 0;
    uint64_t var2 = 0;
    std::vector<uint64_t> conditioning;
    std::string repr() const;
};

struct VineCopulaResult {
    VineType vine_type = VineType::CVine;
    std::vector<PairCopula> pair_copulas;
    uint64_t n_variables = 0;
    double log_likelihood = 0.0;
    std::string repr() const;
};

// F(v | u) of one pair copula: dC(u, v)/du by a central difference of 1e-5,
// clamped to [1e-10, 0.9999999999], NaN becoming 1e-10.
double h_function(CopulaFamily family, double theta, double u, double v);

CallResult<VineCopulaResult> fit_vine(const std::vector<std::vector<double>>& data, VineType vine_type);
CallResult<std::vector<std::vector<double>>> vine_sample(const VineCopulaResult& vine, uint64_t n, uint64_t seed);
CallResult<double> vine_tail_risk(const VineCopulaResult& vine, double threshold, uint64_t n_sim, uint64_t seed);

}  // namespace quorvel::quant

namespace quorvel {
template <>
struct EnumTraits<quant::VineType> {
    static constexpr const EnumInfo& info = quant::enum_tables::vine_type_info;
};
}  // namespace quorvel
