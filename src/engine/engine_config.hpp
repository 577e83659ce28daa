// The settings an Engine is built from: the constructor arguments that
// Python passes, one field each, with the constructor's defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/fs_path.hpp"
#include "core/types.hpp"

namespace quorvel {

// Each std::optional member left empty means Python passed nothing for it; the plain members hold
// the constructor's defaults instead.
struct EngineConfig {
    std::optional<RiskConfig> risk_config;
    double paper_fee_rate = 0.001;
    std::string exchange_type = "paper";
    std::optional<std::string> exchange_key;
    std::optional<std::string> exchange_secret;
    std::optional<std::string> exchange_passphrase;
    std::optional<std::string> clob_url;
    std::optional<std::string> api_url;
    std::optional<std::string> email;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    double paper_partial_fill_ratio = 1.0;
    std::optional<FsPath> db_path;
    std::optional<std::string> fill_model;
    double fill_lambda = 1.0;
    double fill_kappa = 1.5;
    double fill_queue_position = 0.5;
    double fill_intensity = 1.0;
    double impact_temporary_bps = 0.0;
    double impact_permanent_fraction = 0.0;
    // Unsigned 32-bit, so the tick count cannot be negative; 0 is the default.
    uint32_t latency_ticks = 0;
    std::optional<uint64_t> rng_seed;
    // Optional beside the plain paper_fee_rate default, so a caller may give neither maker nor
    // taker rate, one of them, or both.
    std::optional<double> paper_maker_fee_rate;
    std::optional<double> paper_taker_fee_rate;
    std::optional<std::string> funder;
    // One unsigned byte, so 0 to 255; 0 by default.
    uint8_t signature_type = 0;
};

}  // namespace quorvel
