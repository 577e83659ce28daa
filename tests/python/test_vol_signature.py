"""Volatility signature, two-scale realized volatility and noise variance,
checked against numpy log-return sums on random walks with and without
microstructure noise."""

import math

import numpy as np
import pytest

from _quorvel import (SignaturePlot, noise_variance_estimate, optimal_sampling_frequency, two_scale_realized_vol,
                      volatility_signature)


def walk(n, seed, noise=0.0):
    rng = np.random.default_rng(seed)
    p = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, n)))
    return list(p * np.exp(rng.normal(0, noise, n)) if noise else p)


def rv(p, f):
    """Averaged realized variance at interval f: each offset's subsampled
    squared log returns, summed, divided by f."""
    lp = np.log(np.asarray(p))
    return sum(np.sum(np.diff(lp[j::f]) ** 2) for j in range(f)) / f


def tsrv(p, k):
    n = len(p)
    v = rv(p, k) - ((n - 1) / k) / (n - 1) * rv(p, 1)
    return math.sqrt(max(v, 0.0))


def noise_var(p):
    r = np.diff(np.log(np.asarray(p)))
    d = r - r.mean()
    return max(-np.sum(d[1:] * d[:-1]) / (len(r) - 1), 0.0)


@pytest.mark.parametrize("n,seed,noise,max_freq,n_points", [
    (100, 1, 0.0, None, 20), (1000, 2, 5e-4, None, 20), (500, 3, 2e-3, 40, 8), (57, 4, 1e-3, 1000, 100),
])
def test_signature_matches_numpy_sums(n, seed, noise, max_freq, n_points):
    p = walk(n, seed, noise)
    s = volatility_signature(p, max_freq, n_points)
    big = min(n // 2, max(n // 4 if max_freq is None else max_freq, 2))
    assert s.frequencies[0] == 1 and s.frequencies[-1] == big
    assert all(a < b for a, b in zip(s.frequencies, s.frequencies[1:]))
    vols = [math.sqrt(rv(p, f)) for f in s.frequencies]
    np.testing.assert_allclose(s.realized_vols, vols, rtol=1e-12)
    best = min(range(len(vols)), key=lambda i: (vols[i], i))
    assert s.optimal_frequency == s.frequencies[best]
    assert s.two_scale_rv == pytest.approx(tsrv(p, max(s.optimal_frequency, 2)), rel=1e-10, abs=1e-15)
    assert s.noise_variance == pytest.approx(noise_var(p), rel=1e-10, abs=1e-18)
    assert two_scale_realized_vol(p, 7) == pytest.approx(tsrv(p, 7), rel=1e-10, abs=1e-15)
    assert noise_variance_estimate(p) == pytest.approx(noise_var(p), rel=1e-10, abs=1e-18)


@pytest.mark.parametrize("n,max_freq,n_points,expected", [
    (100, None, 20, [1, 2, 3, 4, 5, 6, 8, 9, 11, 13, 15, 18, 21, 25]),
    (10, None, 20, [1, 2]),
    (1000, None, 20, [1, 2, 3, 4, 6, 8, 10, 14, 18, 24, 33, 44, 58, 78, 105, 140, 187, 250]),
    (100, 7, 5, [1, 2, 3, 4, 7]),
    (100, 0, 20, [1, 2]),
    (100, 1000, 2, [1, 7, 50]),
])
def test_interval_grid(n, max_freq, n_points, expected):
    s = volatility_signature(walk(n, 0), max_freq, n_points)
    assert s.frequencies == expected
    assert repr(s).startswith(f"SignaturePlot(n_points={len(expected)}, optimal_freq={s.optimal_frequency}, tsrv=")


def test_noise_raises_short_interval_volatility():
    # White noise on log prices adds 2 * var to every tick return: the
    # signature falls with the interval and the noise estimate finds it.
    p = walk(20000, 7, noise=2e-3)
    s = volatility_signature(p)
    assert s.realized_vols[0] > s.realized_vols[-1]
    assert s.noise_variance == pytest.approx(4e-6, rel=0.1)
    f = optimal_sampling_frequency(p)
    n = len(p)
    w2 = noise_var(p)
    expected = min(n // 4, max(1, math.floor((w2 * n / (rv(p, 1) ** 2 / n)) ** (1 / 3) + 0.5)))
    assert f == expected and f > 1


def test_flat_and_short_series():
    s = volatility_signature([1.0] * 10)
    assert (s.frequencies, s.realized_vols, s.optimal_frequency) == ([1, 2], [0.0, 0.0], 1)
    assert (s.two_scale_rv, s.noise_variance) == (0.0, 0.0)
    assert repr(s) == "SignaturePlot(n_points=2, optimal_freq=1, tsrv=0.000000, noise_var=0.00000000)"
    assert math.copysign(1.0, s.noise_variance) == 1.0
    assert optimal_sampling_frequency([1.0] * 10) == 1 and two_scale_realized_vol([1.0] * 10) == 0.0
    with pytest.raises(ValueError, match="^need at least 10 prices for signature plot$"):
        volatility_signature([1.0] * 9)
    with pytest.raises(ValueError, match="^need at least 10 prices$"):
        two_scale_realized_vol([1.0] * 9)
    assert optimal_sampling_frequency(walk(9, 1)) == 1
    assert noise_variance_estimate(walk(9, 1)) == pytest.approx(noise_var(walk(9, 1)), abs=1e-18)
    assert noise_variance_estimate([1.0, 2.0]) == 0.0
    assert noise_variance_estimate([1.0, -1.0, 2.0]) == 0.0


def test_non_positive_prices():
    p = walk(40, 5)
    # A zero price at the start of a pair is skipped; a positive price
    # followed by a zero makes that sum infinite, and it becomes 0.
    p[10] = 0.0
    s = volatility_signature(p, None, 20)
    assert s.realized_vols[0] == 0.0
    for f, v in zip(s.frequencies, s.realized_vols):
        pairs = [(a, b) for j in range(f) for a, b in zip(p[j::f], p[j + f::f])]
        if any(a > 0 and b <= 0 for a, b in pairs):
            assert v == 0.0
        else:
            assert v == pytest.approx(math.sqrt(sum(math.log(b / a) ** 2 for a, b in pairs if a > 0) / f), rel=1e-12)
    assert all(math.isfinite(x) for x in (s.two_scale_rv, s.noise_variance))


def test_tsrv_interval_bounds():
    p = walk(30, 8)
    assert two_scale_realized_vol(p, 0) == two_scale_realized_vol(p, 1) == two_scale_realized_vol(p, 2)
    assert two_scale_realized_vol(p, 2) == pytest.approx(tsrv(p, 2), abs=1e-15)
    assert two_scale_realized_vol(p, 30) == 0.0 and two_scale_realized_vol(p, 2 ** 64 - 1) == 0.0


def test_record_and_conversions():
    s = volatility_signature(walk(50, 9))
    assert all(type(f) is int for f in s.frequencies) and type(s.optimal_frequency) is int
    s.frequencies.append(99)
    assert 99 not in s.frequencies
    assert SignaturePlot.frequencies.__doc__ == "Sampling frequencies (in ticks)."
    assert SignaturePlot.optimal_frequency.__doc__ == "Optimal sampling frequency (minimum variance)."
    with pytest.raises(AttributeError):
        s.two_scale_rv = 1.0
    with pytest.raises(TypeError, match="No constructor defined for SignaturePlot"):
        SignaturePlot()
    with pytest.raises(TypeError, match="^argument 'n_points'"):
        volatility_signature(walk(20, 1), None, 2.5)
    with pytest.raises(TypeError, match="^argument 'n_points'"):
        volatility_signature(walk(20, 1), n_points=None)
    with pytest.raises(OverflowError):
        two_scale_realized_vol(walk(20, 1), -1)
    with pytest.raises(TypeError, match="^argument 'prices'"):
        noise_variance_estimate("1234567890")
    assert volatility_signature.__text_signature__ == "(prices, max_freq=None, n_points=20)"
    assert two_scale_realized_vol.__doc__ == ("Two-Scale Realized Volatility (TSRV).\n"
                                              "Corrects for microstructure noise using fast and slow scale estimators.")
