"""The particle_filter module from Python: ParticleFilter against a
vectorised numpy bootstrap filter that draws from an independent Python
copy of the seeded generator (xoshiro256++ seeded by SplitMix64, Box-Muller
normals), so particles, weights, statistics and resampling are compared
step by step; weights are previous weight times likelihood; validation
texts, the degenerate-likelihood fallback, median and credible interval,
reproducibility, reprs, the read-only PFState and docstrings."""
import math

import numpy as np
import pytest

import _quorvel as q
from helpers import error_text, seeded_uniforms

NAN, INF = float("nan"), float("inf")


class RefRng:
    """xoshiro256++ whose state words are four SplitMix64 outputs, with
    Box-Muller normals."""

    def __init__(self, seed):
        self.uniform = seeded_uniforms(seed)

    def normals(self, n):
        out = np.empty(n)
        for i in range(n):
            u1, u2 = self.uniform(), self.uniform()
            while u1 <= 1e-15:
                u1, u2 = self.uniform(), self.uniform()
            out[i] = math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)
        return out


class RefFilter:
    """The bootstrap filter, vectorised: weights are previous weight times
    likelihood, normalised."""

    def __init__(self, n, x0, pn, mn, seed):
        self.rng = RefRng(seed)
        self.n, self.pn, self.mn = n, pn, mn
        self.x = self.rng.normals(n) * pn + x0
        self.w = np.full(n, 1.0 / n)

    def update(self, z):
        self.x = self.x + self.rng.normals(self.n) * self.pn
        s2 = self.mn ** 2
        c = 1.0 / (2.0 * s2) if s2 > 1e-15 else 1e15
        logw = np.log(self.w) - (z - self.x) ** 2 * c
        w = np.exp(logw - logw.max())
        self.w = w / np.cumsum(w)[-1]
        est = np.sum(self.w * self.x)
        var = np.sum(self.w * (self.x - est) ** 2)
        ess = 1.0 / np.sum(self.w ** 2)
        resampled = ess < 0.5 * self.n
        if resampled:
            targets = np.arange(self.n) / self.n + self.rng.uniform() / self.n
            idx = np.minimum(np.searchsorted(np.cumsum(self.w), targets, side="left"), self.n - 1)
            self.x = self.x[idx]
            self.w = np.full(self.n, 1.0 / self.n)
        return est, var, ess, resampled


@pytest.mark.parametrize("n,x0,pn,mn,seed", [
    (10, 0.0, 1.0, 1.0, 42),
    (200, 5.0, 0.3, 0.5, 7),      # mixes resampling and carried weights
    (500, -1.0, 0.1, 1e-8, 3),    # measurement_noise^2 <= 1e-15: c = 1e15
    (1000, 100.0, 2.0, 4.0, 2**63 + 5),
])
def test_matches_numpy_bootstrap_filter(n, x0, pn, mn, seed):
    pf = q.ParticleFilter(n, x0, pn, mn, seed=seed)
    ref = RefFilter(n, x0, pn, mn, seed)
    np.testing.assert_array_equal(pf.particles(), ref.x)
    rng = np.random.default_rng(seed % 1000)
    truth = x0
    kinds = set()
    for _ in range(12):
        truth += rng.normal() * pn
        z = truth + rng.normal() * mn
        got = pf.update(z)
        est, var, ess, resampled = ref.update(z)
        kinds.add(resampled)
        assert got.resampled == resampled
        assert got.estimate == pytest.approx(est, rel=1e-12, abs=1e-12)
        assert got.variance == pytest.approx(var, rel=1e-9, abs=1e-300)
        assert got.ess == pytest.approx(ess, rel=1e-9)
        np.testing.assert_allclose(pf.particles(), ref.x, rtol=1e-15)
        np.testing.assert_allclose(pf.weights(), ref.w, rtol=1e-9, atol=1e-300)
        assert pf.state_estimate() == pytest.approx(np.sum(ref.w * ref.x), rel=1e-12, abs=1e-12)
        assert pf.effective_sample_size() == pytest.approx(1.0 / np.sum(ref.w ** 2), rel=1e-9)
    if n == 200:
        assert kinds == {True, False}


def test_weights_carry_the_previous_weights():
    # Wide measurement noise: no resampling, so the second step's weights
    # are the first step's weights times the new likelihoods.
    pf = q.ParticleFilter(50, 0.0, 0.5, 1.0, seed=9)
    s1 = pf.update(0.3)
    assert not s1.resampled
    w1 = np.array(pf.weights())
    s2 = pf.update(0.4)
    assert not s2.resampled
    x2 = np.array(pf.particles())
    lik = np.exp(-(0.4 - x2) ** 2 / 2.0)
    np.testing.assert_allclose(pf.weights(), w1 * lik / np.sum(w1 * lik), rtol=1e-12)


def test_construction_and_reproducibility():
    a = q.ParticleFilter(100, 1.0, 0.5, 1.0)
    assert a.particles() == q.ParticleFilter(100, 1.0, 0.5, 1.0, seed=42).particles()
    assert a.particles() != q.ParticleFilter(100, 1.0, 0.5, 1.0, seed=43).particles()
    assert a.weights() == [0.01] * 100
    assert a.effective_sample_size() == pytest.approx(100.0, rel=1e-12)
    assert a.state_estimate() == pytest.approx(1.0, abs=0.2)
    assert a.n_particles() == 100
    # Updates are reproducible too.
    b = q.ParticleFilter(100, 1.0, 0.5, 1.0)
    assert [a.update(z).estimate for z in (1.0, 1.5, 0.2)] == [b.update(z).estimate for z in (1.0, 1.5, 0.2)]
    assert a.particles() == b.particles()


@pytest.mark.parametrize("args,text", [
    ((9, 0.0, 1.0, 1.0), "n_particles must be >= 10"),
    ((0, NAN, NAN, NAN), "n_particles must be >= 10"),
    ((100001, 0.0, 1.0, 1.0), "n_particles must be <= 100000, got 100001"),
    ((10, 0.0, 0.0, 1.0), "process_noise must be > 0 and finite"),
    ((10, 0.0, -1.0, 1.0), "process_noise must be > 0 and finite"),
    ((10, 0.0, NAN, 1.0), "process_noise must be > 0 and finite"),
    ((10, 0.0, INF, 1.0), "process_noise must be > 0 and finite"),
    ((10, 0.0, 1.0, 0.0), "measurement_noise must be > 0 and finite"),
    ((10, 0.0, 1.0, -INF), "measurement_noise must be > 0 and finite"),
    ((10, NAN, 1.0, 1.0), "initial_state must be finite"),
    ((10, -INF, 1.0, 1.0), "initial_state must be finite"),
])
def test_constructor_checks(args, text):
    assert error_text(ValueError, lambda: q.ParticleFilter(*args)) == text


def test_constructor_limits_and_argument_errors():
    assert q.ParticleFilter(10, 0.0, 5e-324, 5e-324).n_particles() == 10
    assert q.ParticleFilter(100000, 0.0, 1.0, 1.0).n_particles() == 100000
    assert error_text(OverflowError, lambda: q.ParticleFilter(-5, 0.0, 1.0, 1.0)) == \
        "can't convert negative int to unsigned"
    assert error_text(TypeError, lambda: q.ParticleFilter(10, 0.0, 1.0, 1.0, seed=None)).startswith(
        "argument 'seed': ")
    assert error_text(TypeError, lambda: q.ParticleFilter(10, "a", 1.0, 1.0)).startswith(
        "argument 'initial_state': ")


@pytest.mark.parametrize("obs", [NAN, INF, -INF])
def test_non_finite_observation_changes_nothing(obs):
    pf = q.ParticleFilter(20, 0.0, 1.0, 1.0)
    before = (pf.particles(), pf.weights())
    assert error_text(ValueError, lambda: pf.update(obs)) == "observation must be finite"
    assert error_text(ValueError, lambda: pf.reset(obs)) == "initial_state must be finite"
    assert (pf.particles(), pf.weights()) == before


def test_unreachable_observation_leaves_uniform_weights():
    pf = q.ParticleFilter(40, 0.0, 1.0, 1.0)
    s = pf.update(1e200)  # every squared distance overflows: all -inf
    assert pf.weights() == [1 / 40] * 40
    assert s.ess == pytest.approx(40.0, rel=1e-12) and not s.resampled
    assert s.estimate == pytest.approx(np.mean(pf.particles()), rel=1e-12, abs=1e-15)


def test_resampling_step_reports_the_weighted_cloud():
    pf = q.ParticleFilter(1000, 0.0, 1.0, 0.01)
    s = pf.update(0.5)
    assert s.resampled and s.ess < 500
    assert pf.weights() == [1 / 1000] * 1000
    assert pf.effective_sample_size() == pytest.approx(1000.0, rel=1e-12)
    assert pf.state_estimate() != s.estimate
    assert s.estimate == pytest.approx(0.5, abs=0.05)


def test_reset_redraws_from_the_running_stream():
    pf = q.ParticleFilter(30, 2.0, 1.0, 1.0)
    first = pf.particles()
    pf.update(1.0)
    assert pf.reset(2.0) is None
    assert pf.particles() != first
    assert pf.weights() == [1 / 30] * 30
    assert pf.reset(initial_state=-4.0) is None
    assert np.mean(pf.particles()) == pytest.approx(-4.0, abs=1.0)


def test_median_and_credible_interval():
    pf = q.ParticleFilter(10, 0.0, 1.0, 1.0)
    xs = sorted(pf.particles())
    assert pf.state_median() == xs[4]
    assert pf.credible_interval() == (xs[0], xs[-1])
    assert pf.credible_interval(level=0.5) == (xs[2], xs[7])
    big = q.ParticleFilter(5000, 0.0, 1.0, 2.0, seed=1)
    big.update(0.7)
    x, w = np.array(big.particles()), np.array(big.weights())
    order = np.argsort(x, kind="stable")
    cum = np.cumsum(w[order])
    lo, hi = big.credible_interval(0.9)
    assert lo == x[order][np.searchsorted(cum, 0.05, side="left")]
    assert hi == x[order][np.searchsorted(cum, 0.95, side="left")]
    assert big.state_median() == x[order][np.searchsorted(cum, 0.5, side="left")]
    assert big.state_variance() == pytest.approx(np.cov(x, aweights=w, bias=True), rel=1e-9)


@pytest.mark.parametrize("level", [0.0, 1.0, 1.5, -0.1, NAN])
def test_credible_interval_level_check(level):
    pf = q.ParticleFilter(10, 0.0, 1.0, 1.0)
    assert error_text(ValueError, lambda: pf.credible_interval(level)) == "level must be in (0, 1)"


def test_reprs_and_records():
    pf = q.ParticleFilter(10, 0.0, 1.0, 1.0)
    est = pf.state_estimate()
    assert repr(pf) == f"ParticleFilter(n=10, estimate={est:.6f}, ess=10.0)"
    s = pf.update(0.1)
    assert repr(s) == (f"PFState(estimate={s.estimate:.6f}, variance={s.variance:.6f}, ess={s.ess:.1f}, "
                       f"resampled={'true' if s.resampled else 'false'})")
    assert isinstance(s.resampled, bool)
    with pytest.raises(AttributeError):
        s.estimate = 1.0
    assert error_text(TypeError, lambda: q.PFState()) == "No constructor defined for PFState"
    docs = {"estimate": "Weighted mean estimate of the latent state.",
            "variance": "Weighted variance of the particle distribution.",
            "ess": "Effective sample size (1 = degenerate, n_particles = perfect).",
            "resampled": "Whether systematic resampling was triggered this step."}
    assert {k: v.__doc__ for k, v in vars(q.PFState).items() if not k.startswith("__")} == docs


def test_docstrings_and_registration():
    assert q.ParticleFilter.__text_signature__ == \
        "(n_particles, initial_state, process_noise, measurement_noise, seed=42)"
    assert q.ParticleFilter.__doc__.endswith("of the particle count.")
    assert q.PFState.__doc__ == "State returned after each particle filter update step."
    assert q.ParticleFilter.credible_interval.__text_signature__ == "($self, level=0.95)"
    assert q.ParticleFilter.update.__doc__.startswith(
        "Run one update cycle: propagate, weight, and conditionally resample.")
    methods = ["update", "state_estimate", "state_variance", "effective_sample_size", "particles", "weights",
               "reset", "n_particles", "state_median", "credible_interval"]
    assert [k for k in vars(q.ParticleFilter) if not k.startswith("__")] == methods
    i = q.__all__.index("ParticleFilter")
    assert q.__all__[i + 1] == "PFState"


# Updates of fixed filters recorded to the last bit: (estimate, variance, ess, resampled) per observation,
# the first particles and the last weight afterwards, and the last particles after a reset to 2.0.
@pytest.mark.parametrize("args, observations, states, first, last_weight, after_reset", [
    ((1000, 0.0, 0.1, 1.0, 42), [0.05, 0.3, 2.0, 1e200, -0.5],
     [(0.005668295102019457, 0.019331688369861055, 999.7771835273769, False),
      (0.021915937189074447, 0.02852675436443514, 996.1818853493002, False),
      (0.09338557273251091, 0.03611227846273056, 849.922645720894, False),
      (0.01034312269561652, 0.04972249939128179, 999.9999999999848, False),  # every likelihood 0: uniform
      (-0.01768167878286981, 0.05709603603959523, 985.7359458500301, False)],
     [0.23516946274754374, -0.4539247292084562, 0.0059560929952812355], 0.00108786259975611,
     [2.1761277449820167, 1.8785924880654135]),
    ((10, 1.0, 0.5, 0.01, 7), [1.2, 0.9],
     [(1.18199441400529, 2.7574267658610866e-06, 1.0036483996363508, True),
      (0.8584388009553436, 5.070661258527487e-18, 1.0000000000000004, True)],
     [0.8584388009553436] * 3, 0.1, [2.1032454999701633, 1.7434133378109817]),
])
def test_updates_are_bit_for_bit_the_recorded_ones(args, observations, states, first, last_weight, after_reset):
    f = q.ParticleFilter(*args)
    got = [f.update(z) for z in observations]
    assert [(s.estimate, s.variance, s.ess, s.resampled) for s in got] == states
    assert (f.particles()[:3], f.weights()[-1]) == (first, last_weight)
    f.reset(2.0)
    assert f.particles()[-2:] == after_reset
