// The imprint system; see imprint.hpp.
#include "hive/imprint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/nan_order.hpp"

namespace quorvel::hive {

namespace {

// The layer widths: inputs, two hidden layers, output classes. affine, forward and step size their
// stack arrays from these constants, so each DenseLayer must hold exactly inputs×outputs weights
// for its pair.
constexpr std::size_t N0 = kImprintInputs, N1 = 64, N2 = 32, N3 = kImprintClasses;
// The step size of plain gradient descent: each weight moves by kRate times its gradient, with no
// momentum or decay.
constexpr double kRate = 0.001;
constexpr double kTwoPi = 6.283185307179586;

// Fills the row-major weights in storage order with Box–Muller normals: two uniforms u1, u2 give
// sqrt(-2 ln u1)·cos(2π u2), a standard normal, which is then multiplied by `scale`. Biases start
// at zero.
DenseLayer make_layer(LcgRng& rng, std::size_t inputs, std::size_t outputs, double scale) {
    DenseLayer l{inputs, outputs, std::vector<double>(inputs * outputs), std::vector<double>(outputs, 0.0)};
    for (double& w : l.weights) {
        // Flooring u1 keeps the log finite, since u1 = 0 would make the weight infinite. At the
        // floor, sqrt(-2 ln 1e-15) ≈ sqrt(69.08) ≈ 8.31, which is the largest magnitude a draw can
        // have before scaling.
        double u1 = std::max(rng.next_f64(), 1e-15);
        double u2 = rng.next_f64();
        w = std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2) * scale;
    }
    return l;
}

// Subtracts the largest score so that the biggest exponent is exp(0) = 1. For scores {1000, 999}
// this gives exp(0) and exp(-1) ≈ 0.368 instead of overflowing. NaN scores are skipped when
// finding the maximum.
void softmax(const double* z, double* p) {
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < N3; ++i)
        if (!std::isnan(z[i]) && z[i] > m) m = z[i];
    double s = 0.0;
    for (std::size_t i = 0; i < N3; ++i) {
        p[i] = std::exp(z[i] - m);
        s += p[i];
    }
    // A sum below 1e-30 gives the uniform 1/9 per class instead of dividing by a near-zero sum. A
    // NaN sum fails this comparison and goes to the division branch.
    if (s < 1e-30) {
        for (std::size_t i = 0; i < N3; ++i) p[i] = 1.0 / static_cast<double>(N3);
    } else {
        for (std::size_t i = 0; i < N3; ++i) p[i] /= s;
    }
}

// a = W x + b for one layer of fixed shape.
template <std::size_t In, std::size_t Out>
void affine(const double* w, const double* b, const double* x, double* a) {
    // Row o of `w` starts at o·In, matching DenseLayer's row-major layout. The bias seeds the sum.
    for (std::size_t o = 0; o < Out; ++o) {
        const double* row = w + o * In;
        double s = b[o];
        for (std::size_t i = 0; i < In; ++i) s += row[i] * x[i];
        a[o] = s;
    }
}

// The largest magnitude of `v`; NaN when any element is NaN.
double max_abs(const double* v, std::size_t n) {
    // Returns NaN at once because std::max(m, NaN) yields m, so a NaN element would otherwise
    // vanish from the result. Returns 0 for n == 0.
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(v[i])) return v[i];
        m = std::max(m, std::fabs(v[i]));
    }
    return m;
}

// Whether every gradient d_i * h_j of a layer, scaled by the rate, is finite.
bool finite_products(const double* d, std::size_t nd, const double* h, std::size_t nh) {
    // Every |d_i·h_j| is at most max|d|·max|h|, so one finite product of the two maxima proves
    // that all nd·nh products are finite without forming them. For example, md = mh = 1e200 gives
    // an infinite product, and the step is refused before any weight changes.
    double md = max_abs(d, nd), mh = max_abs(h, nh);
    return std::isfinite(md) && std::isfinite(mh) && std::isfinite(md * mh);
}

}  // namespace

// A linear scan over imprint_action_names; the matching index (0–8) is the class.
std::optional<uint8_t> parse_action_name(std::string_view name) {
    for (std::size_t i = 0; i < kImprintClasses; ++i)
        if (imprint_action_names[i] == name) return static_cast<uint8_t>(i);
    return std::nullopt;
}

ImprintAction ImprintAction::create(double timestamp, std::string action_type,
                                    std::map<std::string, std::string> action_params,
                                    std::map<std::string, double> feed_snapshots, double pnl, std::string regime,
                                    double volatility, double time_of_day, uint8_t day_of_week) {
    return {timestamp,   std::move(action_type), std::move(action_params), std::move(feed_snapshots), pnl,
            std::move(regime), volatility, time_of_day, day_of_week};
}

// pnl and volatility are bounded by kImprintInputLimit because they enter the features unscaled.
// time_of_day only needs to be finite, because extract_features divides it by 86400 and clamps it.
// timestamp and day_of_week are not checked: the features never read timestamp, and day_of_week is
// capped at 6.
std::optional<PlainError> check_imprint_numbers(const ImprintAction& a) {
    auto check = [](const char* name, double x) -> std::optional<PlainError> {
        if (std::isfinite(x) && std::fabs(x) <= kImprintInputLimit) return std::nullopt;
        return PlainError::value(std::string(name) + " must be finite and at most 1e150 in magnitude, got " +
                                 fmt_plain(x));
    };
    // Only the first failing field is reported, in the order pnl, volatility, time_of_day.
    if (auto e = check("pnl", a.pnl)) return e;
    if (auto e = check("volatility", a.volatility)) return e;
    if (!std::isfinite(a.time_of_day))
        return PlainError::value("time_of_day must be finite, got " + fmt_plain(a.time_of_day));
    return std::nullopt;
}

// Layout: 0–2 one-hot regime, 3 volatility, 4 pnl, 5 fraction of the day, 6–12 one-hot weekday, 13
// whether any feed snapshot exists. 14 and 15 repeat 4 and 13.
Features extract_features(const ImprintAction& a) {
    Features f{};
    const std::string& r = a.regime;
    // Regime matching is exact and case-sensitive. Any other text, including an empty one, sets
    // the third flag.
    if (r == "trend" || r == "trending") f[0] = 1.0;
    else if (r == "mr" || r == "mean_reverting" || r == "mean_reversion") f[1] = 1.0;
    else f[2] = 1.0;
    f[3] = a.volatility;
    f[4] = a.pnl;
    // Seconds become a fraction of a day: 43200 gives 0.5, 90000 clamps to 1.0, and a negative
    // value clamps to 0. A NaN skips the clamp and is passed through unchanged.
    double tod = a.time_of_day / 86400.0;
    f[5] = std::isnan(tod) ? tod : std::clamp(tod, 0.0, 1.0);
    // Days above 6 share the last slot; for example, day_of_week 9 sets f[12].
    f[6 + std::min<uint8_t>(a.day_of_week, 6)] = 1.0;
    // Only the emptiness of the map counts; the snapshot values themselves are never read.
    f[13] = a.feed_snapshots.empty() ? 0.0 : 1.0;
    f[14] = a.pnl;
    f[15] = f[13];
    return f;
}

// Hidden layers get He scaling, sqrt(2/fan_in); for l1 that is sqrt(2/16) ≈ 0.354. The output
// layer uses sqrt(2/(fan_in+fan_out)) = sqrt(2/41) ≈ 0.221. The call order fixes which draws land
// in which layer, so the same rng state reproduces the same network.
ImprintNet ImprintNet::init(LcgRng& rng) {
    ImprintNet n;
    n.l1 = make_layer(rng, N0, N1, std::sqrt(2.0 / static_cast<double>(N0)));
    n.l2 = make_layer(rng, N1, N2, std::sqrt(2.0 / static_cast<double>(N1)));
    n.l3 = make_layer(rng, N2, N3, std::sqrt(2.0 / static_cast<double>(N2 + N3)));
    return n;
}

// The same pass as step, with ReLU between layers and a softmax at the end, but without keeping
// pre-activations for backpropagation.
std::array<double, kImprintClasses> ImprintNet::forward(const Features& x) const {
    double a1[N1], a2[N2], z[N3];
    std::array<double, N3> p;
    affine<N0, N1>(l1.weights.data(), l1.biases.data(), x.data(), a1);
    for (double& v : a1) v = std::max(0.0, v);
    affine<N1, N2>(l2.weights.data(), l2.biases.data(), a1, a2);
    for (double& v : a2) v = std::max(0.0, v);
    affine<N2, N3>(l3.weights.data(), l3.biases.data(), a2, z);
    softmax(z, p.data());
    return p;
}

// One gradient step of cross-entropy loss on a single sample. The pre-activations a1 and a2 are
// kept because the ReLU derivative depends on their sign. Returns false, with the weights
// untouched, when the loss or a gradient bound is not finite.
bool ImprintNet::step(const Features& x, uint8_t y, double& loss) {
    double a1[N1], h1[N1], a2[N2], h2[N2], z[N3], p[N3];
    double* w1 = l1.weights.data();
    double* w2 = l2.weights.data();
    double* w3 = l3.weights.data();
    affine<N0, N1>(w1, l1.biases.data(), x.data(), a1);
    for (std::size_t k = 0; k < N1; ++k) h1[k] = std::max(0.0, a1[k]);
    affine<N1, N2>(w2, l2.biases.data(), h1, a2);
    for (std::size_t j = 0; j < N2; ++j) h2[j] = std::max(0.0, a2[j]);
    affine<N2, N3>(w3, l3.biases.data(), h2, z);
    softmax(z, p);
    // Flooring p[y] caps the loss at -ln(1e-15) ≈ 34.5 when the probability is zero. A NaN p[y]
    // survives std::max, so the loss becomes NaN and the step is refused.
    loss = -std::log(std::max(p[y], 1e-15));
    if (!std::isfinite(loss)) return false;

    double d3[N3], g2[N2], d2[N2], g1[N1], d1[N1];
    // For softmax with cross-entropy, the output gradient is p minus the one-hot label. With p[y]
    // = 0.7, d3[y] = -0.3 and the other classes keep their p.
    for (std::size_t i = 0; i < N3; ++i) d3[i] = p[i];
    d3[y] -= 1.0;
    for (std::size_t j = 0; j < N2; ++j) g2[j] = 0.0;
    // Propagates back through W3ᵀ using the weights as they were in the forward pass. For that
    // reason every delta is computed before any update.
    for (std::size_t i = 0; i < N3; ++i) {
        const double* row = w3 + i * N2;
        for (std::size_t j = 0; j < N2; ++j) g2[j] += row[j] * d3[i];
    }
    // A unit whose pre-activation was ≤ 0 output zero and passes back no gradient.
    for (std::size_t j = 0; j < N2; ++j) d2[j] = a2[j] > 0.0 ? g2[j] : 0.0;
    for (std::size_t k = 0; k < N1; ++k) g1[k] = 0.0;
    for (std::size_t j = 0; j < N2; ++j) {
        const double* row = w2 + j * N1;
        for (std::size_t k = 0; k < N1; ++k) g1[k] += row[k] * d2[j];
    }
    for (std::size_t k = 0; k < N1; ++k) d1[k] = a1[k] > 0.0 ? g1[k] : 0.0;
    // All three bounds are checked before the first write, so a refused step leaves every layer
    // exactly as it was.
    if (!finite_products(d3, N3, h2, N2) || !finite_products(d2, N2, h1, N1) || !finite_products(d1, N1, x.data(), N0))
        return false;

    // The updates use deltas and activations from the old weights for all three layers. That makes
    // their order irrelevant.
    for (std::size_t i = 0; i < N3; ++i) {
        double* row = w3 + i * N2;
        for (std::size_t j = 0; j < N2; ++j) row[j] -= kRate * (d3[i] * h2[j]);
        l3.biases[i] -= kRate * d3[i];
    }
    for (std::size_t j = 0; j < N2; ++j) {
        double* row = w2 + j * N1;
        for (std::size_t k = 0; k < N1; ++k) row[k] -= kRate * (d2[j] * h1[k]);
        l2.biases[j] -= kRate * d2[j];
    }
    for (std::size_t k = 0; k < N1; ++k) {
        double* row = w1 + k * N0;
        // First-layer gradients multiply by the raw features, which is why unbounded pnl or
        // volatility can blow up the weights.
        for (std::size_t m = 0; m < N0; ++m) row[m] -= kRate * (d1[k] * x[m]);
        l1.biases[k] -= kRate * d1[k];
    }
    return true;
}

// A Fisher–Yates shuffle before each epoch: at position i-1, the element is swapped with a random
// one in [0, i). The `i >= 2` bound also keeps the unsigned counter from wrapping when n is 0 or
// 1.
std::vector<double> ImprintNet::train(std::vector<Sample>& samples, LcgRng& rng, int epochs) {
    std::vector<double> losses;
    const std::size_t n = samples.size();
    // The poller is ticked once per sample, in this loop and nowhere inside step.
    InterruptPoller poller(2048);
    for (int e = 0; e < epochs; ++e) {
        for (std::size_t i = n; i >= 2; --i) {
            std::size_t j = static_cast<std::size_t>(rng.next_u64() % i);
            std::swap(samples[i - 1], samples[j]);
        }
        double sum = 0.0;
        std::size_t taken = 0;
        for (const Sample& s : samples) {
            poller.tick();
            double loss;
            if (step(s.x, s.y, loss)) {
                sum += loss;
                ++taken;
            }
        }
        // The mean covers only accepted steps. An epoch that accepted none records NaN, which
        // later makes ImprintSystem::train's average NaN. With epochs ≤ 0 the vector is empty.
        losses.push_back(taken > 0 ? sum / static_cast<double>(taken) : std::numeric_limits<double>::quiet_NaN());
    }
    return losses;
}

// Checks the parameters for non-finite values first, then tries a cheap magnitude bound, and only
// falls back to full forward passes when that bound is too large.
bool ImprintNet::predicts_finite(const std::vector<Sample>& samples) const {
    for (const DenseLayer* l : {&l1, &l2, &l3}) {
        for (double w : l->weights)
            if (!std::isfinite(w)) return false;
        for (double b : l->biases)
            if (!std::isfinite(b)) return false;
    }
    // A bound first: with every input's magnitude at most its feature's
    // largest, each activation is at most the weighted sum of the bounds
    // below it. Finite output scores give finite probabilities (the softmax
    // is shifted by their maximum), so a bound well inside the range settles
    // it at the cost of one pass over the inputs; only a network whose bound
    // overflows is run on every sample.
    std::array<double, N0> xmax{};
    // This gives the per-feature largest |x| over all samples. With no samples it stays zero, so
    // the bound reduces to the bias magnitudes.
    for (const Sample& s : samples)
        for (std::size_t i = 0; i < N0; ++i) xmax[i] = std::max(xmax[i], std::fabs(s.x[i]));
    // |Wx+b| ≤ |b| + Σ|w|·bound_in, and ReLU never increases a magnitude, so the bounds chain
    // through the layers. For example, bias 0.1, weights 0.5 and -0.2, and input bounds 2 and 3
    // give 0.1+1+0.6 = 1.7.
    auto bound = [](const DenseLayer& l, const double* in, double* out) {
        for (std::size_t o = 0; o < l.outputs; ++o) {
            double b = std::fabs(l.biases[o]);
            for (std::size_t i = 0; i < l.inputs; ++i) b += std::fabs(l.weights[o * l.inputs + i]) * in[i];
            out[o] = b;
        }
    };
    double b1[N1], b2[N2], b3[N3];
    bound(l1, xmax.data(), b1);
    bound(l2, b1, b2);
    bound(l3, b2, b3);
    if (std::all_of(std::begin(b3), std::end(b3), [](double b) { return b < 1e300; })) return true;
    InterruptPoller poller(2048);
    // The exact fallback: any non-finite probability for any sample fails the network.
    for (const Sample& s : samples) {
        poller.tick();
        for (double p : forward(s.x))
            if (!std::isfinite(p)) return false;
    }
    return true;
}

// The weights are drawn from an rng seeded by clock_seed(). That rng state then carries on into
// every training's shuffles.
ImprintSystem ImprintSystem::create(bool enabled, uint64_t min_actions) {
    ImprintSystem s;
    s.state_.with([&](State& st) {
        st.enabled = enabled;
        st.min_actions = min_actions;
        st.rng.state = clock_seed();
        st.net = ImprintNet::init(st.rng);
    });
    return s;
}

// Numbers that fail the check return an error. An unknown action name, or a disabled system,
// returns success without storing anything. Features are extracted later, at training time, from
// the stored action.
CallResult<void> ImprintSystem::observe(const ImprintAction& action) const {
    if (auto e = check_imprint_numbers(action)) return *e;
    auto cls = parse_action_name(action.action_type);
    if (!cls) return {};
    state_.with([&](State& s) {
        if (!s.enabled) return;
        s.actions.push_back({action, *cls});
        // The counter keeps growing after the deque starts dropping its oldest entries beyond
        // kActionCap.
        ++s.actions_observed;
        while (s.actions.size() > kActionCap) s.actions.pop_front();
    });
    return {};
}

// Unlike observe, this stores the features computed now rather than the action. An unknown
// correct_action is ignored with success.
CallResult<void> ImprintSystem::record_correction(const ImprintAction& action,
                                                  std::string_view correct_action) const {
    if (auto e = check_imprint_numbers(action)) return *e;
    auto cls = parse_action_name(correct_action);
    if (!cls) return {};
    Features x = extract_features(action);
    state_.with([&](State& s) {
        if (!s.enabled) return;
        s.corrections.push_back({x, *cls});
        while (s.corrections.size() > kCorrectionCap) s.corrections.pop_front();
    });
    return {};
}

// Runs in three phases: a snapshot under the lock, training on private copies with the lock free,
// then a commit under the lock. The refusal reasons are tested in the order disabled, too few
// actions (unless forced), nothing to train on. A forced run with only corrections therefore
// trains.
TrainReport ImprintSystem::train(bool force) const {
    TrainReport r;
    std::vector<Sample> samples;
    ImprintNet net;
    LcgRng rng{1};
    bool go = state_.with([&](State& s) {
        r.total_samples = static_cast<double>(s.actions.size() + s.corrections.size());
        if (!s.enabled) {
            r.reason = -1.0;
            return false;
        }
        if (!force && s.actions.size() < s.min_actions) {
            r.reason = -2.0;
            return false;
        }
        if (s.actions.empty() && s.corrections.empty()) {
            r.reason = -3.0;
            return false;
        }
        // Each correction enters three times. For example, 100 actions and 10 corrections give 130
        // samples.
        samples.reserve(s.actions.size() + 3 * s.corrections.size());
        for (const auto& o : s.actions) samples.push_back({extract_features(o.action), o.cls});
        for (const auto& c : s.corrections)
            for (int k = 0; k < 3; ++k) samples.push_back({c.x, c.cls});
        // Copies of the network and rng are trained, so observe and record_correction can proceed
        // meanwhile. Anything they add is not part of this run.
        net = s.net;
        rng = s.rng;
        return true;
    });
    if (!go) return r;
    std::vector<double> losses = net.train(samples, rng, kEpochs);
    double avg = 0.0;
    for (double l : losses) avg += l;
    // kEpochs entries are always present here, so the divisor is non-zero. One NaN epoch makes the
    // average NaN and leads to reason -4.
    avg /= static_cast<double>(losses.size());
    // Inputs within the limit can still drive the weights to overflow over
    // many steps; a network that predicts NaN is never reported as trained.
    if (!std::isfinite(avg) || !net.predicts_finite(samples)) {
        r.reason = -4.0;
        return r;
    }
    // The last check before the network is kept: a Ctrl-C that landed in
    // the training's last steps stops it.
    poll_interrupt();
    // The advanced rng is kept so that the next training shuffles differently. total_trained
    // counts triplicated corrections as three samples each.
    state_.with([&](State& s) {
        s.net = std::move(net);
        s.rng = rng;
        s.model_trained = true;
        s.total_trained += samples.size();
        s.train_epochs += kEpochs;
        r.total_trained = static_cast<double>(s.total_trained);
        r.train_epochs = static_cast<double>(s.train_epochs);
    });
    r.trained = true;
    r.samples = static_cast<double>(samples.size());
    r.avg_loss = avg;
    r.final_loss = losses.back();
    return r;
}

// Ties go to the later class because of `>=`, and a NaN leader is replaced by the next class. For
// example, a uniform p (all 1/9) yields class 8, "observe".
std::size_t ImprintSystem::best_class(const std::array<double, kImprintClasses>& p) {
    std::size_t k = 0;
    for (std::size_t i = 1; i < kImprintClasses; ++i)
        if (p[i] >= p[k] || std::isnan(p[k])) k = i;
    return k;
}

// A disabled or untrained system answers ("observe", 0.0) instead of an error. The forward pass
// runs under the lock.
CallResult<std::pair<std::string, double>> ImprintSystem::predict_action(const ImprintAction& action) const {
    if (auto e = check_imprint_numbers(action)) return *e;
    Features x = extract_features(action);
    return state_.with([&](State& s) -> std::pair<std::string, double> {
        if (!s.enabled || !s.model_trained) return {"observe", 0.0};
        auto p = s.net.forward(x);
        std::size_t k = best_class(p);
        return {std::string(imprint_action_names[k]), p[k]};
    });
}

CallResult<std::optional<Suggestion>> ImprintSystem::suggest(const ImprintAction& action) const {
    if (auto e = check_imprint_numbers(action)) return *e;
    Features x = extract_features(action);
    auto p = state_.with([&](State& s) -> std::optional<std::array<double, kImprintClasses>> {
        if (!s.enabled || !s.model_trained) return std::nullopt;
        return s.net.forward(x);
    });
    if (!p) return std::optional<Suggestion>{};
    std::size_t k = best_class(*p);
    // The best class's probability must be at least 0.7, so a suggestion always has one clearly
    // leading class.
    if (!((*p)[k] >= 0.7)) return std::optional<Suggestion>{};  // a NaN confidence never suggests
    std::array<std::size_t, kImprintClasses> order;
    for (std::size_t i = 0; i < kImprintClasses; ++i) order[i] = i;
    // Ranks the classes by descending probability with NaN last. The stable sort keeps equal
    // probabilities in class order, and the first three become the alternatives.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return quant::descending_nan_last((*p)[a], (*p)[b]); });
    Suggestion s;
    s.action = std::string(imprint_action_names[k]);
    // The confidence is formatted as text with four decimals, for example "0.8123". Alternatives
    // use the same format after "name:".
    s.confidence = fmt_fixed((*p)[k], 4);
    s.regime = action.regime;
    for (std::size_t i = 0; i < 3; ++i)
        s.alternatives[i] = std::string(imprint_action_names[order[i]]) + ":" + fmt_fixed((*p)[order[i]], 4);
    return std::optional<Suggestion>(std::move(s));
}

// The distribution counts only the actions still buffered, not every action ever observed.
ImprintStatus ImprintSystem::status() const {
    return state_.with([](State& s) {
        ImprintStatus st{s.enabled, s.model_trained, s.actions_observed, s.actions.size(), s.corrections.size(),
                         s.total_trained, s.train_epochs, s.min_actions, {}};
        for (const auto& o : s.actions) ++st.distribution[o.cls];
        return st;
    });
}

}  // namespace quorvel::hive
