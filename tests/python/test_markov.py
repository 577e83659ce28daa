"""The markov module from Python: MarkovRegimeModel's Baum-Welch iterations,
smoothing, Viterbi paths and online filter against a log-space numpy/scipy
hidden Markov model (logsumexp forward-backward), the chunk initialisation,
tie rules, untrained and validation errors, prices_to_returns, the repr,
docstrings and registration order."""
import math
import signal

import numpy as np
import pytest
from scipy import stats
from scipy.special import logsumexp

import _quorvel as q
from helpers import ctrl_c_after, error_text

NAN, INF = float("nan"), float("inf")


# ---- a log-space reference HMM ----------------------------------------------------------------

def chunk_init(x, n):
    s = np.sort(x)
    chunk = -(-len(x) // n)
    means, variances = [], []
    for j in range(n):
        part = s[j * chunk:(j + 1) * chunk]
        means.append(part.mean())
        variances.append(max(part.var(), 1e-12))
    order = np.argsort(variances, kind="stable")
    return np.array(means)[order], np.array(variances)[order]


def log_emissions(x, mu, var):
    return stats.norm.logpdf(np.asarray(x)[:, None], mu[None, :], np.sqrt(var)[None, :])


def forward_backward(x, pi, A, mu, var):
    le = log_emissions(x, mu, var)
    T, n = le.shape
    la = np.empty((T, n))
    lb = np.zeros((T, n))
    la[0] = np.log(pi) + le[0]
    for t in range(1, T):
        la[t] = logsumexp(la[t - 1][:, None] + np.log(A), axis=0) + le[t]
    for t in range(T - 2, -1, -1):
        lb[t] = logsumexp(np.log(A) + (le[t + 1] + lb[t + 1])[None, :], axis=1)
    ll = logsumexp(la[-1])
    gamma = np.exp(la + lb - ll)
    xi = np.exp(la[:-1, :, None] + np.log(A)[None] + (le[1:] + lb[1:])[:, None, :] - ll)
    return ll, gamma, xi


def em_step(x, pi, A, mu, var):
    ll, gamma, xi = forward_backward(x, pi, A, mu, var)
    x = np.asarray(x)
    pi = gamma[0] / gamma[0].sum()
    A = xi.sum(0) / gamma[:-1].sum(0)[:, None]
    A /= A.sum(1, keepdims=True)
    g = gamma.sum(0)
    mu = (gamma * x[:, None]).sum(0) / g
    var = (gamma * (x[:, None] - mu[None, :]) ** 2).sum(0) / g
    return ll, pi, A, mu, var


def viterbi(x, pi, A, mu, var):
    le = log_emissions(x, mu, var)
    delta = np.log(pi) + le[0]
    back = []
    for t in range(1, len(x)):
        cand = delta[:, None] + np.log(A)
        back.append(cand.argmax(0))
        delta = cand.max(0) + le[t]
    path = [int(delta.argmax())]
    for b in reversed(back):
        path.append(int(b[path[-1]]))
    return path[::-1]


def regime_series(seed, n=400):
    rng = np.random.default_rng(seed)
    parts = [rng.normal(0.001, 0.01, n // 4), rng.normal(-0.002, 0.04, n // 4),
             rng.normal(0.0, 0.01, n // 4), rng.normal(0.003, 0.02, n // 4)]
    return np.concatenate(parts)


def params(model):
    ep = np.array(model.emission_params())
    return (np.array(model.filtered_probs()), np.array(model.transition_matrix()), ep[:, 0], ep[:, 1])


# ---- training ------------------------------------------------------------------------------

@pytest.mark.parametrize("n_states,iters,seed", [(2, 1, 0), (2, 5, 1), (3, 4, 2), (4, 3, 3)])
def test_baum_welch_iterations_match_reference(n_states, iters, seed):
    x = regime_series(seed)
    m = q.MarkovRegimeModel(n_states)
    ll = m.fit(x.tolist(), iters, -1.0)  # a negative tol never converges
    pi = np.full(n_states, 1.0 / n_states)
    A = np.full((n_states, n_states), 1.0 / n_states)
    mu, var = chunk_init(x, n_states)
    for _ in range(iters):
        ref_ll, pi, A, mu, var = em_step(x, pi, A, mu, var)
    assert ll == pytest.approx(ref_ll, rel=1e-9)
    got_pi, got_A, got_mu, got_var = params(m)
    np.testing.assert_allclose(got_pi, pi, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(got_A, A, rtol=1e-7, atol=1e-12)
    np.testing.assert_allclose(got_mu, mu, rtol=1e-7, atol=1e-12)
    np.testing.assert_allclose(got_var, var, rtol=1e-7)
    assert m.is_trained()


def test_converged_fit_returns_final_likelihood():
    x = regime_series(5)
    m = q.MarkovRegimeModel(2)
    ll = m.fit(x.tolist(), 500, 1e-9)
    pi, A, mu, var = params(m)
    assert ll == pytest.approx(forward_backward(x, pi, A, mu, var)[0], rel=1e-9)
    # A second fit starts from the learned transitions but re-initialises
    # the emissions; the filter is back at the initial distribution.
    m.filter_step(0.05)
    m.fit(x.tolist(), 500, 1e-9)
    np.testing.assert_allclose(m.filtered_probs(), params(m)[0])


def test_zero_iterations_keeps_chunk_emissions():
    m = q.MarkovRegimeModel(3)
    assert m.fit([0.5, -0.25], max_iters=0) == -INF
    assert m.is_trained()
    assert m.emission_params() == [(-0.25, 1e-12), (0.5, 1e-12), (0.0, 0.005)]
    assert m.transition_matrix() == [[1 / 3] * 3] * 3


def test_identical_observations_keep_the_variance_floor():
    m = q.MarkovRegimeModel(2)
    m.fit([0.01] * 10, 20)
    assert [v for _, v in m.emission_params()] == [1e-12, 1e-12]
    assert [mu for mu, _ in m.emission_params()] == pytest.approx([0.01, 0.01])


@pytest.mark.parametrize("obs,text", [
    ([0.1], "need at least 2 observations to train"),
    ([], "need at least 2 observations to train"),
    ([0.1, NAN], "observation[1] is not finite: NaN"),
    ([INF, 0.1, 0.2], "observation[0] is not finite: inf"),
    ([0.0, 0.1, -INF], "observation[2] is not finite: -inf"),
])
def test_fit_refusals_leave_model_untouched(obs, text):
    m = q.MarkovRegimeModel(2)
    before = repr(m)
    assert error_text(ValueError, lambda: m.fit(obs)) == text
    assert repr(m) == before and not m.is_trained()


def test_iteration_cap_and_argument_errors():
    x = regime_series(7, 80).tolist()
    a, b = q.MarkovRegimeModel(2), q.MarkovRegimeModel(2)
    # max_iters above 500 runs 500 iterations at most.
    assert a.fit(x, 10**9, -1.0) == b.fit(x, 500, -1.0)
    assert a.transition_matrix() == b.transition_matrix()
    assert a.fit(x, tol=NAN) == b.fit(x, 500, NAN)
    assert error_text(TypeError, lambda: a.fit(x, tol="x")).startswith("argument 'tol': ")
    assert error_text(TypeError, lambda: a.fit(x, 1.5)).startswith("argument 'max_iters': ")
    assert error_text(TypeError, lambda: a.fit("abc")).startswith("argument 'observations': ")
    assert error_text(OverflowError, lambda: a.fit(x, -1)) == "can't convert negative int to unsigned"


@pytest.mark.parametrize("own_handler", [False, True], ids=["default handler", "own handler"])
def test_long_fit_answers_ctrl_c_without_running_python_under_its_lock(own_handler):
    x = regime_series(3, 200_000).tolist()
    m = q.MarkovRegimeModel(8)
    seen = []

    def handler(signum, frame):
        # Run inside the fit, this would wait for the model's lock for ever.
        seen.append(m.is_trained())
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGINT, handler if own_handler else signal.default_int_handler)
    try:
        # Eight iterations take some 0.7 s: the press lands inside the fit.
        with ctrl_c_after(0.2), pytest.raises(KeyboardInterrupt):
            m.fit(x, 8, -1.0)
    finally:
        signal.signal(signal.SIGINT, old)
    if own_handler:
        # The fit finished, then the program's handler ran once (it could
        # use the model) and what it raised ended the call.
        assert seen == [True]
        assert m.is_trained()
    else:
        # The press ended the fit as KeyboardInterrupt, and nothing was
        # stored.
        assert not m.is_trained()
        assert m.emission_params()[0] == (0.0, 0.001)


@pytest.mark.parametrize("n,ok", [(0, False), (1, False), (2, True), (8, True), (9, False)])
def test_state_count(n, ok):
    if ok:
        assert q.MarkovRegimeModel(n).n_states() == n
    else:
        assert error_text(ValueError, lambda: q.MarkovRegimeModel(n)) == \
            f"n_states must be between 2 and 8, got {n}"


def test_new_model_readers():
    m = q.MarkovRegimeModel()
    assert m.n_states() == 2
    assert m.transition_matrix() == [[0.5, 0.5], [0.5, 0.5]]
    assert m.emission_params() == [(0.0, 0.001), (0.0, 0.003)]
    assert m.filtered_probs() == [0.5, 0.5]
    assert m.current_regime() == 1  # all equal: the highest index wins
    assert not m.is_trained()
    assert [v for _, v in q.MarkovRegimeModel(5).emission_params()] == pytest.approx(
        [0.001, 0.003, 0.005, 0.007, 0.009], rel=1e-15)
    m.reset_filter()
    assert m.filtered_probs() == [0.5, 0.5]


# ---- inference ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def trained():
    x = regime_series(11)
    m = q.MarkovRegimeModel(3)
    m.fit(x.tolist(), 50)
    return m, x


def test_smooth_matches_forward_backward(trained):
    m, x = trained
    _, gamma, _ = forward_backward(x, *params(m))
    got = np.array(m.smooth(x.tolist()))
    np.testing.assert_allclose(got, gamma, rtol=1e-7, atol=1e-12)
    np.testing.assert_allclose(got.sum(1), 1.0, rtol=1e-12)
    assert m.smooth([]) == []


def test_decode_matches_viterbi(trained):
    m, x = trained
    y = regime_series(12)
    for series in (x, y, y[:7]):
        assert m.decode(series.tolist()) == viterbi(series, *params(m))
    assert m.decode([]) == []


def test_filter_and_predict_match_reference(trained):
    m, x = trained
    pi, A, mu, var = params(m)
    f = pi.copy()
    for obs in x[:30]:
        f = (f @ A) * stats.norm.pdf(obs, mu, np.sqrt(var))
        f /= f.sum()
        np.testing.assert_allclose(m.filter_step(float(obs)), f, rtol=1e-9, atol=1e-300)
    assert m.current_regime() == int(np.argmax(f))
    p = m.predict()
    np.testing.assert_allclose(p, f @ A, rtol=1e-12)
    assert m.predict() == p
    assert sum(p) == pytest.approx(1.0, rel=1e-12)
    m.reset_filter()
    np.testing.assert_allclose(m.filtered_probs(), pi, rtol=0)


def test_filter_step_with_vanishing_densities_gives_uniform(trained):
    m, _ = trained
    assert m.filter_step(1e6) == [1 / 3] * 3
    m.reset_filter()


def test_tie_rules():
    m = q.MarkovRegimeModel(2)
    m.fit([1.0] * 4, max_iters=0)
    # Two identical states: the last step's tie goes to the highest index,
    # back-pointer ties to the lowest.
    assert m.decode([1.0]) == [1]
    assert m.decode([1.0, 1.0]) == [0, 1]


@pytest.mark.parametrize("method,args,what", [
    ("decode", ([0.1],), "decoding"),
    ("decode", ([],), "decoding"),
    ("smooth", ([],), "smoothing"),
    ("filter_step", (0.1,), "filtering"),
    ("predict", (), "predicting"),
])
def test_untrained_model_refuses(method, args, what):
    m = q.MarkovRegimeModel()
    assert error_text(RuntimeError, lambda: getattr(m, method)(*args)) == \
        f"model must be trained before {what} (call fit() first)"


@pytest.mark.parametrize("obs", [NAN, INF, -INF])
def test_filter_step_refuses_non_finite_before_the_trained_check(obs):
    assert error_text(ValueError, lambda: q.MarkovRegimeModel().filter_step(obs)) == "observation must be finite"


def test_repr():
    m = q.MarkovRegimeModel()
    assert repr(m) == ("MarkovRegimeModel(n_states=2, trained=false, states=[s0(mu=0.0000, var=0.001000), "
                       "s1(mu=0.0000, var=0.003000)])")
    m.fit([0.5, -0.25], max_iters=0)
    assert repr(m) == ("MarkovRegimeModel(n_states=2, trained=true, states=[s0(mu=-0.2500, var=0.000000), "
                       "s1(mu=0.5000, var=0.000000)])")


# ---- prices_to_returns ----------------------------------------------------------------------------

@pytest.mark.parametrize("prices,expected", [
    ([100.0, 110.0], [math.log(1.1)]),
    ([0.0, 5.0, 10.0], [0.0, math.log(2.0)]),
    ([-1.0, 2.0], [0.0]),
    ([2.0, 0.0], [-INF]),
])
def test_prices_to_returns(prices, expected):
    assert q.prices_to_returns(prices) == expected


def test_prices_to_returns_edges():
    assert math.isnan(q.prices_to_returns([NAN, 1.0])[0])
    assert math.isnan(q.prices_to_returns([2.0, -1.0])[0])
    assert error_text(ValueError, lambda: q.prices_to_returns([1.0])) == "need at least 2 prices"
    assert error_text(TypeError, lambda: q.prices_to_returns(prices="12")).startswith("argument 'prices': ")


def test_docstrings_signatures_and_registration():
    assert q.MarkovRegimeModel.__text_signature__ == "(n_states=2)"
    assert q.MarkovRegimeModel.__doc__.endswith("state 0 = low vol, state 1 = high vol, etc.")
    assert q.MarkovRegimeModel.fit.__text_signature__ == "($self, observations, max_iters=100, tol=1e-6)"
    assert q.MarkovRegimeModel.fit.__doc__.endswith("Returns:\n    Final log-likelihood.")
    assert "real-time method \u2014 call once per tick" in q.MarkovRegimeModel.filter_step.__doc__
    assert q.prices_to_returns.__text_signature__ == "(prices)"
    assert q.prices_to_returns.__doc__.startswith("Convenience: compute log returns from a price series.\n\n")
    methods = ["fit", "decode", "filter_step", "predict", "smooth", "filtered_probs", "reset_filter", "n_states",
               "transition_matrix", "emission_params", "current_regime", "is_trained"]
    assert [k for k in vars(q.MarkovRegimeModel) if not k.startswith("__")] == methods
    i = q.__all__.index("MarkovRegimeModel")
    assert q.__all__[i + 1] == "prices_to_returns"
