// The imprint system: learns to imitate the hive's operator. Observed
// operator actions (with their market context) and corrections train a
// small perceptron (16 inputs, 64 and 32 rectified units, 9 softmax
// outputs) by plain per-sample gradient descent; the trained network then
// predicts the operator's likely action for a new context, or suggests it
// when it is confident enough.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/lcg.hpp"
#include "hive/ids.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

inline constexpr std::size_t kImprintInputs = 16;
inline constexpr std::size_t kImprintClasses = 9;
inline constexpr std::string_view imprint_action_names[kImprintClasses] = {
    "spawn", "kill", "pause", "resume", "scale", "approve", "reject", "evolve", "observe"};

// The class of an action name (exact, case-sensitive), if it is one.
std::optional<uint8_t> parse_action_name(std::string_view name);

struct ImprintAction {
    double timestamp = 0.0;
    std::string action_type;
    std::map<std::string, std::string> action_params;
    std::map<std::string, double> feed_snapshots;
    double pnl = 0.0;
    std::string regime;
    double volatility = 0.0;
    double time_of_day = 0.0;
    uint8_t day_of_week = 0;

    static ImprintAction create(double timestamp, std::string action_type,
                                std::map<std::string, std::string> action_params,
                                std::map<std::string, double> feed_snapshots, double pnl, std::string regime,
                                double volatility, double time_of_day, uint8_t day_of_week);
};

using Features = std::array<double, kImprintInputs>;
Features extract_features(const ImprintAction& a);

// The largest magnitude of pnl and volatility the network takes. A training
// step moves the weights by the inputs times the activations, so the next
// step's activations grow as the square of the inputs' scale: beyond about
// 1e150 they overflow at once and the network predicts NaN for every
// context. (Smaller inputs can still diverge over many steps; training
// checks its result for that.)
inline constexpr double kImprintInputLimit = 1e150;

// ValueError for an action whose numbers the network cannot take: a pnl or
// volatility that is not finite or above kImprintInputLimit in magnitude, or
// a time_of_day that is not finite.
std::optional<PlainError> check_imprint_numbers(const ImprintAction& a);

// A fully connected layer: `outputs` rows of `inputs` weights, row-major,
// and one bias per output.
struct DenseLayer {
    std::size_t inputs = 0, outputs = 0;
    std::vector<double> weights, biases;
};

struct Sample {
    Features x;
    uint8_t y;
};

// The network and its training arithmetic.
struct ImprintNet {
    DenseLayer l1, l2, l3;

    // He-scaled normal weights (Glorot for the output layer) drawn from `rng`
    // layer by layer, row by row; zero biases.
    static ImprintNet init(LcgRng& rng);
    std::array<double, kImprintClasses> forward(const Features& x) const;
    // Runs `epochs` epochs over `samples` (shuffled in place before each
    // epoch with `rng`) and returns each epoch's mean loss over the steps it
    // took (NaN when it took none). A step whose loss or gradient is not
    // finite is skipped. Polls for interrupts.
    std::vector<double> train(std::vector<Sample>& samples, LcgRng& rng, int epochs);
    // Whether every weight and bias, and the prediction for every sample, is
    // finite. Polls for interrupts.
    bool predicts_finite(const std::vector<Sample>& samples) const;

private:
    bool step(const Features& x, uint8_t y, double& loss);
};

struct TrainReport {
    double total_samples = 0.0;
    bool trained = false;
    // -1 disabled, -2 too few actions, -3 nothing to train on, -4 the trained
    // network's predictions were not finite (it was not kept)
    double reason = 0.0;
    double samples = 0.0, avg_loss = 0.0, final_loss = 0.0, total_trained = 0.0, train_epochs = 0.0;
};

struct Suggestion {
    std::string action, confidence, regime;
    std::array<std::string, 3> alternatives;
};

struct ImprintStatus {
    bool enabled, model_trained;
    uint64_t actions_observed, action_buffer_size, correction_buffer_size, total_trained;
    uint32_t train_epochs;
    uint64_t min_actions;
    std::array<uint64_t, kImprintClasses> distribution;
};

class ImprintSystem {
public:
    static constexpr std::size_t kActionCap = 50000;
    static constexpr std::size_t kCorrectionCap = 10000;
    static constexpr int kEpochs = 10;

    static ImprintSystem create(bool enabled, uint64_t min_actions);

    // These four refuse an action that check_imprint_numbers refuses.
    CallResult<void> observe(const ImprintAction& action) const;
    CallResult<void> record_correction(const ImprintAction& action, std::string_view correct_action) const;
    // Trains on a copy of the network with the state lock free, and stores
    // the result only once every epoch has completed and the trained network
    // predicts finite probabilities for every sample: an interrupted or
    // diverged training leaves the system as it was.
    TrainReport train(bool force) const;
    CallResult<std::optional<Suggestion>> suggest(const ImprintAction& action) const;
    CallResult<std::pair<std::string, double>> predict_action(const ImprintAction& action) const;
    ImprintStatus status() const;

private:
    struct Observed {
        ImprintAction action;
        uint8_t cls;
    };
    struct Correction {
        Features x;
        uint8_t cls;
    };
    struct State {
        ImprintNet net;
        bool model_trained = false;
        std::deque<Observed> actions;
        std::deque<Correction> corrections;
        uint64_t min_actions = 100;
        uint64_t actions_observed = 0;
        uint64_t total_trained = 0;
        LcgRng rng{1};
        uint32_t train_epochs = 0;
        bool enabled = true;
    };
    static std::size_t best_class(const std::array<double, kImprintClasses>& p);
    StateLock<State> state_{State{}};
};

}  // namespace quorvel::hive
