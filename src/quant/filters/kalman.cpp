// The two filters of kalman.hpp. The setters and the measurement checks are
// shared; the linear filter propagates the covariance by matrix algebra
// (Joseph form on update), the unscented one by 2n + 1 sigma points drawn
// from a Cholesky factor of (n + lambda) P.
#include "quant/filters/kalman.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/format.hpp"
#include "core/interrupt.hpp"

namespace quorvel::quant {

namespace {

// ln(2 pi), the per-dimension constant term of the Gaussian log density used by
// gaussian_log_density.
constexpr double kLn2Pi = 1.8378770664093453;

// Returns true for an empty span. The matrix, state and measurement checks all use it to refuse
// NaN and infinities.
bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Rows first, then each row's length and values in row order.
CallResult<void> check_matrix(const Rows& a, size_t rows, size_t cols, const char* name) {
    if (a.size() != rows)
        return PlainError::value(std::string(name) + " must have " + std::to_string(rows) + " rows, got " +
                           std::to_string(a.size()));
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != cols)
            return PlainError::value(std::string(name) + " row " + std::to_string(i) + " must have " +
                               std::to_string(cols) + " cols, got " + std::to_string(a[i].size()));
        // The first row with a wrong length or a non-finite value stops the check. For example,
        // with state_dim 2, F given as {{1, 0}, {0}} fails with "F row 1 must have 2 cols, got 1".
        if (!all_finite(a[i])) return PlainError::value(std::string(name) + " contains non-finite values");
    }
    return {};
}

// The length must equal obs_dim. Finiteness is tested only when require_finite is set: update
// passes true, while log_likelihood passes false, so a NaN or infinite entry goes on to the
// density there.
CallResult<void> check_measurement(const LinearModel& s, std::span<const double> z, bool require_finite) {
    if (z.size() != s.obs_dim)
        return PlainError::value("measurement must have " + std::to_string(s.obs_dim) + " elements, got " +
                           std::to_string(z.size()));
    if (require_finite && !all_finite(z)) return PlainError::value("measurement contains non-finite values");
    return {};
}

// create calls this before building any matrix, so a dimension of 0 or 65 is refused with nothing
// allocated.
CallResult<void> check_dims(uint64_t n, uint64_t m) {
    if (n == 0 || m == 0) return PlainError::value("state_dim and obs_dim must be >= 1");
    if (n > 64 || m > 64) return PlainError::value("state_dim and obs_dim must be <= 64");
    return {};
}

// The setters, shared by both filters: check, then replace one field.
enum class Field { F, H, Q, R, P };

// The first switch checks the rows against the model's current dimensions, in the shape each field
// needs: H is m x n, R is m x m, and F, Q and P are n x n. The second switch runs only after that
// check passes, which is how a refused setter leaves the filter untouched. Example: with state_dim
// 3 and obs_dim 1, H must be one row of three values.
CallResult<void> set_field(LinearModel& s, Field which, const Rows& rows) {
    const size_t n = s.state_dim, m = s.obs_dim;
    CallResult<void> ok;
    switch (which) {
        case Field::F: ok = check_matrix(rows, n, n, "F"); break;
        case Field::H: ok = check_matrix(rows, m, n, "H"); break;
        case Field::Q: ok = check_matrix(rows, n, n, "Q"); break;
        case Field::R: ok = check_matrix(rows, m, m, "R"); break;
        case Field::P: ok = check_matrix(rows, n, n, "covariance"); break;
    }
    if (!ok.ok()) return ok;
    Matrix a(rows);
    switch (which) {
        case Field::F: s.F = std::move(a); break;
        case Field::H: s.H = std::move(a); break;
        case Field::Q: s.Q = std::move(a); break;
        case Field::R: s.R = std::move(a); break;
        case Field::P: s.P = std::move(a); break;
    }
    return {};
}

// Same pattern as set_field: the length and finiteness are checked first, and x is replaced only
// when both pass.
CallResult<void> set_state_vector(LinearModel& s, std::vector<double> v) {
    if (v.size() != s.state_dim)
        return PlainError::value("state must have " + std::to_string(s.state_dim) + " elements, got " +
                           std::to_string(v.size()));
    if (!all_finite(v)) return PlainError::value("state contains non-finite values");
    s.x = std::move(v);
    return {};
}

// The inverse of S, or 1e-6 times the identity when S is singular.
Matrix inverse_or_small_identity(const Matrix& s) {
    // If S cannot be inverted, the caller still gets a matrix instead of an error. In kf_update
    // the gain then becomes P H^T times 1e-6, so the state moves only slightly. In the log density
    // the quadratic term becomes 1e-6 |y|^2.
    if (auto inv = mat_inverse(s)) return std::move(*inv);
    return mat_scale(1e-6, identity_matrix(s.size()));
}

// The Gaussian log density of the innovation y under covariance S.
double gaussian_log_density(std::span<const double> y, const Matrix& s) {
    // The log determinant comes from the Cholesky factor, since det S is the product of the
    // squared diagonal entries L_jj. The quadratic form y^T S^-1 y comes from the inverse. fabs
    // and the 1e-300 floor keep each logarithm finite. Example with m = 1, S = 4, y = 2: L = 2, so
    // log_det = ln 4; quad = 2 * 0.25 * 2 = 1; the result is -0.5 (ln 2pi + ln 4 + 1), about
    // -2.112.
    const size_t m = s.size();
    const Matrix l = cholesky_with_jitter(s);
    double sum_ln = 0.0;
    for (size_t j = 0; j < m; ++j) sum_ln = sum_ln + std::log(std::max(std::fabs(l[j][j]), 1e-300));
    const double log_det = 2.0 * sum_ln;
    const std::vector<double> sy = mat_vec(inverse_or_small_identity(s), y);
    double quad = 0.0;
    for (size_t i = 0; i < m; ++i) quad = quad + y[i] * sy[i];
    return -0.5 * ((static_cast<double>(m) * kLn2Pi + log_det) + quad);
}

// The output length is taken from a, so b must be at least as long. Every caller passes two
// vectors of the measurement dimension.
std::vector<double> minus(std::span<const double> a, std::span<const double> b) {
    std::vector<double> out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
    return out;
}

// Adds b into a in place, over a's length. Both callers use it to move the state by a gain times
// an innovation.
void add_into(std::vector<double>& a, std::span<const double> b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] = a[i] + b[i];
}

// ---- linear filter steps ------------------------------------------------------

// S = H P H^T + R.
Matrix innovation_covariance(const LinearModel& s) {
    return mat_add(mat_mul(mat_mul(s.H, s.P), transpose(s.H)), s.R);
}

void kf_predict(LinearModel& s) {
    // x becomes F x, and P becomes F P F^T + Q. The covariance line reads only P, F and Q, so
    // which of the two lines runs first does not change the result.
    s.x = mat_vec(s.F, s.x);
    s.P = mat_add(mat_mul(mat_mul(s.F, s.P), transpose(s.F)), s.Q);
}

void kf_update(LinearModel& s, std::span<const double> z) {
    // The innovation y = z - H x and the gain K = P H^T S^-1 both use the prior x and P. x moves
    // by K y before P is replaced, and the new P does not read x.
    const std::vector<double> y = minus(z, mat_vec(s.H, s.x));
    const Matrix s_inv = inverse_or_small_identity(innovation_covariance(s));
    const Matrix k = mat_mul(mat_mul(s.P, transpose(s.H)), s_inv);
    add_into(s.x, mat_vec(k, y));
    // Joseph form: (I - K H) P (I - K H)^T + K R K^T.
    const Matrix a = mat_sub(identity_matrix(s.state_dim), mat_mul(k, s.H));
    // With a = I - K H, the sum a P a^T + K R K^T is built from two symmetric congruences. Under
    // rounding it keeps P symmetric and positive semi-definite more reliably than the shorter (I -
    // K H) P.
    s.P = mat_add(mat_mul(mat_mul(a, s.P), transpose(a)), mat_mul(mat_mul(k, s.R), transpose(k)));
}

// Reads x and P without changing them. The value is the density of the measurement under the
// current prediction, which is why the docstring asks for it between predict and update.
double kf_log_likelihood(const LinearModel& s, std::span<const double> z) {
    const std::vector<double> y = minus(z, mat_vec(s.H, s.x));
    return gaussian_log_density(y, innovation_covariance(s));
}

// ---- unscented transform --------------------------------------------------------

// Sigma points are the rows of a (2n + 1) x n matrix.
Matrix sigma_points(const UnscentedState& u) {
    // Row 0 is x. Row 1 + i is x plus column i of the factor L, and row n + 1 + i is x minus that
    // column. For n = 2 the five rows are x, x + L[:,0], x + L[:,1], x - L[:,0] and x - L[:,1].
    const LinearModel& s = u.model;
    const size_t n = s.state_dim;
    double scale = static_cast<double>(n) + u.lambda;
    if (!(scale > 0.0)) scale = 0.0;  // negative or NaN
    const Matrix l = cholesky_with_jitter(mat_scale(scale, s.P));
    Matrix pts(2 * n + 1, n);
    for (size_t k = 0; k < n; ++k) pts[0][k] = s.x[k];
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < n; ++k) {
            pts[1 + i][k] = s.x[k] + l[k][i];
            pts[n + 1 + i][k] = s.x[k] - l[k][i];
        }
    }
    return pts;
}

// A applied to every point: row i of the result is A times point i (the
// same products, summed in the same order, as a matrix-vector product).
Matrix transform(const Matrix& a, const Matrix& pts) { return mat_mul(pts, transpose(a)); }

// Adds w[i] times each point into the mean, in point order; w needs one entry per row of pts.
// Because the mean weights sum to 1, points that all equal p give a mean of p.
std::vector<double> weighted_mean(std::span<const double> w, const Matrix& pts) {
    std::vector<double> mean(pts.cols(), 0.0);
    for (size_t i = 0; i < pts.size(); ++i)
        for (size_t j = 0; j < mean.size(); ++j) mean[j] = w[i] * pts[i][j] + mean[j];
    return mean;
}

// The sigma-point sums below vectorise over independent entries only, so the
// wider clone gives the same numbers. Built with QUORVEL_CPU_CLONES, they
// fill matrices and scratch rows their callers allocated.

// c (k x k zeros, k = mean.size()) += the weighted outer products of the
// points' deviations from `mean`; `d` has room for k values.
QUORVEL_CPU_CLONES void add_weighted_covariance(std::span<const double> w, const Matrix& pts,
                                                std::span<const double> mean, Matrix& c, double* d) noexcept {
    // c must start as a k x k matrix of zeros. For each point, the deviation is written once into
    // the scratch d, and then a rank-one term scaled by w[i] is added. w[0] can be a large
    // negative weight (about -999996 with the defaults and n = 2), so the terms cancel heavily.
    const size_t k = mean.size();
    for (size_t i = 0; i < pts.size(); ++i) {
        for (size_t j = 0; j < k; ++j) d[j] = pts[i][j] - mean[j];
        for (size_t j = 0; j < k; ++j) {
            double* cj = c[j].data();
            const double dj = d[j];
            for (size_t l = 0; l < k; ++l) cj[l] = w[i] * (dj * d[l]) + cj[l];
        }
    }
}

// Builds the zero matrix and the scratch row, accumulates the sigma-point covariance, and then
// adds the noise term: Q when predicting, R when predicting a measurement.
Matrix weighted_covariance(std::span<const double> w, const Matrix& pts, std::span<const double> mean,
                           const Matrix& noise) {
    const size_t k = mean.size();
    Matrix c(k, k);
    std::vector<double> d(k);
    add_weighted_covariance(w, pts, mean, c, d.data());
    return mat_add(c, noise);
}

void ukf_predict(UnscentedState& u) {
    // The sigma points are drawn from the old x and P before either changes. x is assigned first
    // because the covariance line passes the new x as the centre the deviations are measured from.
    const Matrix y = transform(u.model.F, sigma_points(u));
    u.model.x = weighted_mean(u.wm, y);
    u.model.P = weighted_covariance(u.wc, y, u.model.x, u.model.Q);
}

// Bundles the state sigma points, their images under H, the predicted measurement z_hat, and its
// covariance S with R included. Update and log_likelihood share this one computation.
struct MeasurementPrediction {
    Matrix x_pts, z_pts;
    std::vector<double> z_hat;
    Matrix s;
};

MeasurementPrediction predict_measurement(const UnscentedState& u) {
    MeasurementPrediction mp;
    // The sigma points are drawn again from the current x and P; they are not reused from
    // ukf_predict.
    mp.x_pts = sigma_points(u);
    mp.z_pts = transform(u.model.H, mp.x_pts);
    mp.z_hat = weighted_mean(u.wm, mp.z_pts);
    mp.s = weighted_covariance(u.wc, mp.z_pts, mp.z_hat, u.model.R);
    return mp;
}

// pxz (n x m zeros, n = x.size(), m = z_hat.size()) += (w_i dx_j) dz_k
// summed over the points in their order; dx and dz have room for n and m
// values.
QUORVEL_CPU_CLONES void add_cross_covariance(std::span<const double> w, const Matrix& x_pts,
                                             std::span<const double> x, const Matrix& z_pts,
                                             std::span<const double> z_hat, Matrix& pxz, double* dx,
                                             double* dz) noexcept {
    // pxz must start as an n x m matrix of zeros. Each point's state and measurement deviations
    // are written once into dx and dz, and then w[i] dx_j dz_k is added to entry (j, k).
    const size_t n = x.size(), m = z_hat.size();
    for (size_t i = 0; i < x_pts.size(); ++i) {
        for (size_t j = 0; j < n; ++j) dx[j] = x_pts[i][j] - x[j];
        for (size_t k = 0; k < m; ++k) dz[k] = z_pts[i][k] - z_hat[k];
        for (size_t j = 0; j < n; ++j) {
            double* pj = pxz[j].data();
            const double wdx = w[i] * dx[j];
            for (size_t k = 0; k < m; ++k) pj[k] = wdx * dz[k] + pj[k];
        }
    }
}

// Pxz[j][k] = sum over points of (w_i dx_j) dz_k, in point order.
Matrix cross_covariance(std::span<const double> w, const Matrix& x_pts, std::span<const double> x,
                        const Matrix& z_pts, std::span<const double> z_hat) {
    const size_t n = x.size(), m = z_hat.size();
    Matrix pxz(n, m);
    std::vector<double> dx(n), dz(m);
    add_cross_covariance(w, x_pts, x, z_pts, z_hat, pxz, dx.data(), dz.data());
    return pxz;
}

void ukf_update(UnscentedState& u, std::span<const double> z) {
    LinearModel& s = u.model;
    // The cross covariance is centred on s.x, the state the sigma points were drawn around, and is
    // computed before x changes. The gain is K = Pxz S^-1, x moves by K (z - z_hat), and P loses K
    // S K^T.
    const MeasurementPrediction mp = predict_measurement(u);
    const Matrix pxz = cross_covariance(u.wc, mp.x_pts, s.x, mp.z_pts, mp.z_hat);
    const Matrix k = mat_mul(pxz, inverse_or_small_identity(mp.s));
    add_into(s.x, mat_vec(k, minus(z, mp.z_hat)));
    s.P = mat_sub(s.P, mat_mul(mat_mul(k, mp.s), transpose(k)));
}

double ukf_log_likelihood(const UnscentedState& u, std::span<const double> z) {
    // Uses the same measurement prediction as ukf_update and changes nothing.
    const MeasurementPrediction mp = predict_measurement(u);
    return gaussian_log_density(minus(z, mp.z_hat), mp.s);
}

}  // namespace

LinearModel LinearModel::initial(size_t n, size_t m) {
    LinearModel s;
    s.x.assign(n, 0.0);
    s.P = identity_matrix(n);
    s.F = identity_matrix(n);
    s.H = Matrix(m, n);
    for (size_t i = 0; i < std::min(n, m); ++i) s.H[i][i] = 1.0;
    s.Q = mat_scale(0.01, identity_matrix(n));
    s.R = identity_matrix(m);
    s.state_dim = n;
    s.obs_dim = m;
    return s;
}

// ---- KalmanFilter ---------------------------------------------------------------------

CallResult<KalmanFilter> KalmanFilter::create(uint64_t state_dim, uint64_t obs_dim) {
    // Dimensions are checked before LinearModel::initial builds any matrix.
    if (auto ok = check_dims(state_dim, obs_dim); !ok.ok()) return std::move(ok).error();
    return KalmanFilter(LinearModel::initial(state_dim, obs_dim));
}

CallResult<void> KalmanFilter::set_transition(Rows f) const {
    // Each setter runs set_field while g_.with holds the filter's lock. The lambda takes the rows
    // by reference, and a Matrix is built from them only once they pass the check.
    return g_.with([&](LinearModel& s) { return set_field(s, Field::F, f); });
}
CallResult<void> KalmanFilter::set_observation(Rows h) const {
    return g_.with([&](LinearModel& s) { return set_field(s, Field::H, h); });
}
CallResult<void> KalmanFilter::set_process_noise(Rows q) const {
    return g_.with([&](LinearModel& s) { return set_field(s, Field::Q, q); });
}
CallResult<void> KalmanFilter::set_measurement_noise(Rows r) const {
    return g_.with([&](LinearModel& s) { return set_field(s, Field::R, r); });
}
CallResult<void> KalmanFilter::set_state(std::vector<double> state) const {
    return g_.with([&](LinearModel& s) { return set_state_vector(s, std::move(state)); });
}
CallResult<void> KalmanFilter::set_covariance(Rows cov) const {
    return g_.with([&](LinearModel& s) { return set_field(s, Field::P, cov); });
}

std::vector<double> KalmanFilter::predict() const {
    // Has no checks and cannot fail. It returns a copy of the predicted state.
    return g_.with([](LinearModel& s) {
        kf_predict(s);
        return s.x;
    });
}

CallResult<std::vector<double>> KalmanFilter::update(std::vector<double> z) const {
    return g_.with([&](LinearModel& s) -> CallResult<std::vector<double>> {
        // The measurement is checked, with finiteness required, before kf_update, so a refused
        // measurement leaves x and P as they were.
        if (auto ok = check_measurement(s, z, true); !ok.ok()) return std::move(ok).error();
        kf_update(s, z);
        return s.x;
    });
}

std::vector<double> KalmanFilter::state() const {
    return g_.with([](LinearModel& s) { return s.x; });
}

Rows KalmanFilter::covariance() const {
    // Returns P converted to plain rows through to_rows.
    return g_.with([](LinearModel& s) { return s.P.to_rows(); });
}

CallResult<double> KalmanFilter::log_likelihood(std::vector<double> z) const {
    return g_.with([&](LinearModel& s) -> CallResult<double> {
        // Finiteness is not required here, so any measurement of the right length is scored.
        if (auto ok = check_measurement(s, z, false); !ok.ok()) return std::move(ok).error();
        return kf_log_likelihood(s, z);
    });
}

std::string KalmanFilter::repr() const {
    return g_.with([](LinearModel& s) {
        return "KalmanFilter(state_dim=" + std::to_string(s.state_dim) + ", obs_dim=" + std::to_string(s.obs_dim) +
               ")";
    });
}

// ---- UnscentedKF ---------------------------------------------------------------------

CallResult<UnscentedKF> UnscentedKF::create(uint64_t state_dim, uint64_t obs_dim, double alpha, double beta,
                                            double kappa) {
    // Dimensions are checked first. `!(alpha > 0.0)` also refuses NaN, and isfinite refuses
    // infinity.
    if (auto ok = check_dims(state_dim, obs_dim); !ok.ok()) return std::move(ok).error();
    if (!(alpha > 0.0) || !std::isfinite(alpha)) return PlainError::value("alpha must be > 0 and finite");
    const double n = static_cast<double>(state_dim);
    const double a2 = alpha * alpha;
    // lambda = alpha^2 (kappa + n) - n, so c = n + lambda equals alpha^2 (kappa + n) up to
    // rounding. With n = 2, alpha = 0.001 and kappa = 0, c = 2e-6.
    const double lambda = (kappa + n) * a2 - n;
    const double c = n + lambda;
    // With n + lambda <= 0 (kappa <= -n, or alpha so small that alpha^2 is
    // lost beside n) the weights are infinite or of the wrong sign, and an
    // infinite kappa makes them NaN; every estimate would turn NaN, so such
    // a filter is refused up front.
    if (!(c > 0.0))
        return PlainError::value("state_dim + lambda = alpha^2 * (kappa + state_dim) must be > 0, got " + fmt_plain(c));
    // c can pass the sign check and still be so small, for example subnormal, that 1 / (2c)
    // overflows. Such a filter is refused as well.
    if (!std::isfinite(lambda / c) || !std::isfinite(1.0 / (c + c)))
        return PlainError::value("sigma-point weights must be finite, got state_dim + lambda = " + fmt_plain(c));
    UnscentedState u;
    u.model = LinearModel::initial(state_dim, obs_dim);
    // Every weight starts at 1 / (2c), and then entry 0 becomes lambda / c. The mean weights sum
    // to (lambda + n) / c = 1. With n = 2 and the defaults, wm is -999999 followed by four weights
    // of 250000.
    u.wm.assign(2 * state_dim + 1, 1.0 / (c + c));
    // The copy is taken before wm[0] is overwritten, so wc shares only the 1 / (2c) tail. wc[0] is
    // then built from the final wm[0].
    u.wc = u.wm;
    u.wm[0] = lambda / c;
    // wc[0] = wm[0] + 1 - alpha^2 + beta. With beta = 2 and the example above, it is about
    // -999996.
    u.wc[0] = ((1.0 - a2) + beta) + u.wm[0];
    // alpha, beta and kappa are kept for repr; lambda is kept for sigma_points, which rebuilds the
    // scale n + lambda.
    u.alpha = alpha;
    u.beta = beta;
    u.kappa = kappa;
    u.lambda = lambda;
    return UnscentedKF(std::move(u));
}

CallResult<void> UnscentedKF::set_transition(Rows f) const {
    // The UKF setters apply the same checks to the embedded model as the linear filter's setters
    // do.
    return g_.with([&](UnscentedState& u) { return set_field(u.model, Field::F, f); });
}
CallResult<void> UnscentedKF::set_observation(Rows h) const {
    return g_.with([&](UnscentedState& u) { return set_field(u.model, Field::H, h); });
}
CallResult<void> UnscentedKF::set_process_noise(Rows q) const {
    return g_.with([&](UnscentedState& u) { return set_field(u.model, Field::Q, q); });
}
CallResult<void> UnscentedKF::set_measurement_noise(Rows r) const {
    return g_.with([&](UnscentedState& u) { return set_field(u.model, Field::R, r); });
}
CallResult<void> UnscentedKF::set_state(std::vector<double> state) const {
    return g_.with([&](UnscentedState& u) { return set_state_vector(u.model, std::move(state)); });
}
CallResult<void> UnscentedKF::set_covariance(Rows cov) const {
    return g_.with([&](UnscentedState& u) { return set_field(u.model, Field::P, cov); });
}

std::vector<double> UnscentedKF::predict() const {
    // Propagates the sigma points through F under the lock and returns a copy of the new state.
    return g_.with([](UnscentedState& u) {
        ukf_predict(u);
        return u.model.x;
    });
}

CallResult<std::vector<double>> UnscentedKF::update(std::vector<double> z) const {
    return g_.with([&](UnscentedState& u) -> CallResult<std::vector<double>> {
        // As in the linear filter, the measurement must be finite and of length obs_dim before
        // ukf_update changes anything.
        if (auto ok = check_measurement(u.model, z, true); !ok.ok()) return std::move(ok).error();
        ukf_update(u, z);
        return u.model.x;
    });
}

std::vector<double> UnscentedKF::state() const {
    return g_.with([](UnscentedState& u) { return u.model.x; });
}

Rows UnscentedKF::covariance() const {
    return g_.with([](UnscentedState& u) { return u.model.P.to_rows(); });
}

CallResult<double> UnscentedKF::log_likelihood(std::vector<double> z) const {
    return g_.with([&](UnscentedState& u) -> CallResult<double> {
        // Finiteness is not required here, matching the linear filter's log_likelihood.
        if (auto ok = check_measurement(u.model, z, false); !ok.ok()) return std::move(ok).error();
        return ukf_log_likelihood(u, z);
    });
}

std::string UnscentedKF::repr() const {
    return g_.with([](UnscentedState& u) {
        std::string s = "UnscentedKF(state_dim=" + std::to_string(u.model.state_dim) +
                        ", obs_dim=" + std::to_string(u.model.obs_dim) + ", alpha=";
        append_fixed(s, u.alpha, 4);
        s += ", beta=";
        append_fixed(s, u.beta, 1);
        s += ", kappa=";
        append_fixed(s, u.kappa, 1);
        s += ')';
        return s;
    });
}

// Both weight getters return copies of vectors of length 2n + 1, fixed by create.
std::vector<double> UnscentedKF::mean_weights() const {
    return g_.with([](UnscentedState& u) { return u.wm; });
}
std::vector<double> UnscentedKF::covariance_weights() const {
    return g_.with([](UnscentedState& u) { return u.wc; });
}

}  // namespace quorvel::quant
