"""Filters and regime models: _quorvel against numpy/scipy counterparts.

Each line times one operation of ours and the same operation written with
numpy/scipy (vectorised where the algorithm allows), on the same inputs in
the same process, and prints the time per call of each and the ratio
reference / ours (above 1 means ours is faster). "small" inputs are where
call overhead dominates, "large" ones where the arithmetic does:

  Kalman filter      predict + update, state/obs dims 2/1 and 32/16
  unscented filter   predict + update, dims 2/1 and 32/16 (numpy sigma points)
  Markov model       smooth (scaled forward-backward), Viterbi decode and a
                     5-iteration Baum-Welch fit, T = 50 and 100,000, 3 states
  signals            ema (pandas ewm) and combine_signals (numpy), 10 and
                     1,000,000 values
  particle filter    one update of 10, 1,000 and 100,000 particles (numpy normals)
  change points      10 updates from a fresh detector, and one update at the
                     2,000-run-length cap (scipy gammaln)

Large inputs hand both sides the same float64 ndarrays; where both sides are
deterministic a row first checks that they compute the same result.

Run: PYTHONPATH=build/python python3 bench/quant_filters.py
"""

import math

import numpy as np
import pandas as pd
from scipy.special import gammaln

import _quorvel as q
from _timing import Table, box_muller_normals, close, floor_note, gmean, ours_input

TABLE = Table(width=36)


def report(model, size, ours, ref, check=None, note=""):
    TABLE.report(model, size, ours, ref, "numpy/scipy", note=note, check=check)


# ---- Kalman filters ---------------------------------------------------------------------------

def system(n, m, seed=0):
    rng = np.random.default_rng(seed)
    F = np.eye(n) * 0.9 + 0.01 * rng.normal(size=(n, n))
    H = rng.normal(size=(m, n))
    A = rng.normal(size=(n, n))
    Q = A @ A.T / n + 0.01 * np.eye(n)
    R = np.eye(m)
    z = rng.normal(size=m)
    return F, H, Q, R, z


class NumpyKalman:
    def __init__(self, F, H, Q, R):
        self.F, self.H, self.Q, self.R = F, H, Q, R
        self.x = np.zeros(F.shape[0])
        self.P = np.eye(F.shape[0])

    def step(self, z):
        F, H = self.F, self.H
        self.x = F @ self.x
        self.P = F @ self.P @ F.T + self.Q
        S = H @ self.P @ H.T + self.R
        K = self.P @ H.T @ np.linalg.inv(S)
        self.x = self.x + K @ (np.asarray(z) - H @ self.x)
        A = np.eye(len(self.x)) - K @ H
        self.P = A @ self.P @ A.T + K @ self.R @ K.T
        return self.x.tolist()


class NumpyUnscented(NumpyKalman):
    def __init__(self, F, H, Q, R, alpha=0.001, beta=2.0, kappa=0.0):
        super().__init__(F, H, Q, R)
        n = F.shape[0]
        self.lam = alpha ** 2 * (kappa + n) - n
        c = n + self.lam
        self.wm = np.full(2 * n + 1, 1.0 / (2 * c))
        self.wc = self.wm.copy()
        self.wm[0] = self.lam / c
        self.wc[0] = self.wm[0] + 1 - alpha ** 2 + beta

    def sigma(self):
        n = len(self.x)
        L = np.linalg.cholesky((n + self.lam) * self.P)
        return np.vstack([self.x, self.x + L.T, self.x - L.T])

    def step(self, z):
        Y = self.sigma() @ self.F.T
        self.x = self.wm @ Y
        d = Y - self.x
        self.P = (self.wc[:, None] * d).T @ d + self.Q
        X = self.sigma()
        Z = X @ self.H.T
        zh = self.wm @ Z
        dz, dx = Z - zh, X - self.x
        S = (self.wc[:, None] * dz).T @ dz + self.R
        K = ((self.wc[:, None] * dx).T @ dz) @ np.linalg.inv(S)
        self.x = self.x + K @ (np.asarray(z) - zh)
        self.P = self.P - K @ S @ K.T
        return self.x.tolist()


def configured(cls, F, H, Q, R):
    f = cls(F.shape[0], H.shape[0])
    f.set_transition(F.tolist())
    f.set_observation(H.tolist())
    f.set_process_noise(Q.tolist())
    f.set_measurement_noise(R.tolist())
    return f


def bench_kalman():
    for label, (n, m) in (("small", (2, 1)), ("large", (32, 16))):
        F, H, Q, R, z = system(n, m)
        zl = ours_input(z) if label == "large" else z.tolist()
        for name, ours_cls, ref_cls in (("KalmanFilter predict+update", q.KalmanFilter, NumpyKalman),
                                        ("UnscentedKF predict+update", q.UnscentedKF, NumpyUnscented)):
            ours, ref = configured(ours_cls, F, H, Q, R), ref_cls(F, H, Q, R)

            def run_ours(o=ours):
                o.predict()
                return o.update(zl)

            report(name, label, run_ours, lambda r=ref: r.step(z),
                   check=lambda a, b: close(a, b, rtol=1e-6, atol=1e-9))


# ---- Markov regime model -------------------------------------------------------------------

def np_logpdf(x, mu, var):
    return -0.5 * (np.log(var)[None, :] + math.log(2 * math.pi) + (x[:, None] - mu[None, :]) ** 2 / var[None, :])


def np_smooth(x, pi, A, mu, var):
    x = np.asarray(x)
    B = np.exp(np_logpdf(x, mu, var))
    T, n = B.shape
    alpha = np.empty((T, n))
    scale = np.empty(T)
    a = pi * B[0]
    for t in range(T):
        if t:
            a = (alpha[t - 1] @ A) * B[t]
        scale[t] = a.sum()
        alpha[t] = a / scale[t]
    beta = np.empty((T, n))
    beta[-1] = 1.0
    for t in range(T - 2, -1, -1):
        beta[t] = A @ (B[t + 1] * beta[t + 1]) / scale[t + 1]
    g = alpha * beta
    return g / g.sum(1, keepdims=True), np.log(scale).sum(), alpha, beta, B, scale


def np_viterbi(x, pi, A, mu, var):
    le = np_logpdf(np.asarray(x), mu, var)
    lA = np.log(A)
    delta = np.log(pi) + le[0]
    back = np.empty((len(le), len(pi)), dtype=np.int64)
    for t in range(1, len(le)):
        cand = delta[:, None] + lA
        back[t] = cand.argmax(0)
        delta = cand.max(0) + le[t]
    path = np.empty(len(le), dtype=np.int64)
    path[-1] = delta.argmax()
    for t in range(len(le) - 1, 0, -1):
        path[t - 1] = back[t, path[t]]
    return path.tolist()


def np_fit(x, n, iters):
    x = np.asarray(x)
    s = np.sort(x)
    chunk = -(-len(x) // n)
    mu = np.array([s[j * chunk:(j + 1) * chunk].mean() for j in range(n)])
    var = np.array([max(s[j * chunk:(j + 1) * chunk].var(), 1e-12) for j in range(n)])
    pi, A = np.full(n, 1 / n), np.full((n, n), 1 / n)
    ll = -math.inf
    for _ in range(iters):
        g, ll, alpha, beta, B, scale = np_smooth(x, pi, A, mu, var)
        xi = (alpha[:-1, :, None] * A[None] * (B[1:] * beta[1:])[:, None, :] / scale[1:, None, None]).sum(0)
        pi = g[0]
        A = xi / xi.sum(1, keepdims=True)
        w = g.sum(0)
        mu = (g * x[:, None]).sum(0) / w
        var = np.maximum((g * (x[:, None] - mu) ** 2).sum(0) / w, 1e-12)
    return ll


def bench_markov():
    rng = np.random.default_rng(1)
    for label, T in (("small", 50), ("large", 100_000)):
        xa = np.concatenate([rng.normal(0, 0.01, T // 2), rng.normal(0, 0.04, T - T // 2)])
        x = ours_input(xa) if label == "large" else xa.tolist()
        model = q.MarkovRegimeModel(3)
        model.fit(x, 20)
        ep = np.array(model.emission_params())
        params = (np.array(model.filtered_probs()), np.array(model.transition_matrix()), ep[:, 0], ep[:, 1])
        report("MarkovRegimeModel.smooth", label, lambda: model.smooth(x),
               lambda: np_smooth(xa, *params)[0].tolist(), check=lambda a, b: close(a, b, rtol=1e-6, atol=1e-9))
        report("MarkovRegimeModel.decode", label, lambda: model.decode(x), lambda: np_viterbi(xa, *params),
               check=lambda a, b: close(a, b, 0, 0))
        fresh = q.MarkovRegimeModel(3)
        report("MarkovRegimeModel.fit (5 iters)", label, lambda: fresh.fit(x, 5, -1.0), lambda: np_fit(xa, 3, 5))


def bench_signals():
    rng = np.random.default_rng(2)
    for label, n in (("small", 10), ("large", 1_000_000)):
        va = rng.normal(size=n)
        values = ours_input(va) if label == "large" else va.tolist()
        report("ema", label, lambda: q.ema(values, 20),
               lambda: pd.Series(va).ewm(span=20, adjust=False).mean().iloc[-1],
               check=lambda a, b: close(a, b, rtol=1e-9))
        # The function takes (value, weight) pairs: both sides start from the same list of tuples.
        pairs = list(zip(va.tolist(), rng.uniform(0.1, 2.0, size=n).tolist()))

        def ref_combine():
            a = np.array(pairs)
            v, w = a[:, 0], a[:, 1]
            keep = np.isfinite(v) & np.isfinite(w) & (w > 0)
            return float(np.average(v[keep], weights=w[keep]))

        report("combine_signals weighted_avg", label, lambda: q.combine_signals(pairs), ref_combine,
               check=lambda a, b: close(a, b, rtol=1e-9))


class NumpyParticles:
    def __init__(self, n, pn, mn, seed=42, box_muller=False):
        self.rng = np.random.default_rng(seed)
        self.n, self.pn, self.mn, self.box_muller = n, pn, mn, box_muller
        self.x = self.normals() * pn
        self.w = np.full(n, 1.0 / n)

    def normals(self):
        """numpy's normals, or those defined for ours: one Box-Muller normal
        (a log and a cosine) per draw."""
        if not self.box_muller:
            return self.rng.normal(size=self.n)
        return box_muller_normals(self.rng, (self.n,))

    def update(self, z):
        self.x = self.x + self.normals() * self.pn
        logw = np.log(self.w) - (z - self.x) ** 2 / (2 * self.mn ** 2)
        w = np.exp(logw - logw.max())
        self.w = w / w.sum()
        est = self.w @ self.x
        var = self.w @ (self.x - est) ** 2
        ess = 1.0 / (self.w @ self.w)
        if ess < 0.5 * self.n:
            pos = (np.arange(self.n) + self.rng.uniform()) / self.n
            idx = np.minimum(np.searchsorted(np.cumsum(self.w), pos), self.n - 1)
            self.x = self.x[idx]
            self.w = np.full(self.n, 1.0 / self.n)
        return est, var, ess


def bench_particles():
    for label, n in (("small", 10), ("medium", 1000), ("large", 100_000)):
        ours, ref = q.ParticleFilter(n, 0.0, 0.1, 1.0), NumpyParticles(n, 0.1, 1.0)
        note = ""
        if label == "large":
            bm = NumpyParticles(n, 0.1, 1.0, box_muller=True)
            note = floor_note("a Box-Muller normal per particle vs ziggurat normals",
                              "numpy with Box-Muller normals", lambda: bm.update(0.05))
        report("ParticleFilter.update", label, lambda: ours.update(0.05), lambda: ref.update(0.05), note=note)


class NumpyBocpd:
    def __init__(self, hazard_rate=250.0, mu0=0.0, kappa0=1.0, alpha0=1.0, beta0=1.0):
        self.h = 1.0 / hazard_rate
        self.prior = (mu0, kappa0, alpha0, beta0)
        self.p = np.array([1.0])
        self.mu, self.ka, self.al, self.be = (np.array([v]) for v in self.prior)

    def update(self, x):
        mu, ka, al, be = self.mu, self.ka, self.al, self.be
        s2 = (ka + 1) * be / (ka * al)
        nu = 2 * al
        pred = (gammaln((nu + 1) / 2) - gammaln(nu / 2) - 0.5 * np.log(nu * np.pi * s2)
                - (nu + 1) / 2 * np.log1p((x - mu) ** 2 / (nu * s2)))
        lp = np.log(np.maximum(self.p, 1e-300)) + pred
        grow, change = lp + math.log(1 - self.h), lp + math.log(self.h)
        m = max(grow.max(), change.max())
        q_ = np.concatenate([[np.exp(change - m).sum()], np.exp(grow - m)])
        q_ /= q_.sum()
        m0, k0, a0, b0 = self.prior
        self.mu = np.concatenate([[m0], (ka * mu + x) / (ka + 1)])
        self.ka = np.concatenate([[k0], ka + 1])
        self.al = np.concatenate([[a0], al + 0.5])
        self.be = np.concatenate([[b0], be + (x - mu) ** 2 * ka / (2 * (ka + 1))])
        if len(q_) > 2000:
            q_[1999] += q_[2000:].sum()
            q_ = q_[:2000]
            self.mu, self.ka, self.al, self.be = self.mu[:2000], self.ka[:2000], self.al[:2000], self.be[:2000]
        self.p = q_
        return q_[0]


def bench_bocpd():
    rng = np.random.default_rng(3)
    # small: a fresh detector through 10 observations (run lengths 1..11);
    # large: one update at the 2,000-run-length cap, where it stays.
    xs = rng.normal(size=10).tolist()
    ours = q.BocpdDetector()

    def run_ours():
        ours.reset()
        return ours.run_batch(xs)

    def run_ref():
        ref = NumpyBocpd()
        return [ref.update(x) for x in xs]

    report("BocpdDetector 10 updates from reset", "small", run_ours, run_ref)
    warm = rng.normal(size=2100).tolist()
    ours, ref = q.BocpdDetector(), NumpyBocpd()
    ours.run_batch(warm)
    for x in warm:
        ref.update(x)
    report("BocpdDetector.update at the cap", "large", lambda: ours.update(0.1), lambda: ref.update(0.1))


def main():
    print(__doc__.split("\n\n")[0])
    bench_kalman()
    bench_markov()
    bench_signals()
    bench_particles()
    bench_bocpd()
    for size in ("small", "large"):
        ratios = TABLE.ratios(size)
        print(f"{size}: geometric mean ratio {gmean(ratios):.2f}x, "
              f"min {min(ratios):.2f}x over {len(ratios)} operations")


if __name__ == "__main__":
    main()
