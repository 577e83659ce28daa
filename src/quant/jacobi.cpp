// Jacobi rotations with the largest-pivot rule. Each row keeps the column of
// its largest upper-triangle magnitude (the first such column; 0 magnitudes
// and NaN never qualify, as in a full scan that starts from best = 0 and
// replaces only on a strictly larger value). A rotation on (p, q) changes
// rows p and q completely and, in every other row, only the entries of
// columns p and q, so rows p and q are rescanned, a row whose kept column
// was p or q is rescanned, and any other row only compares its two changed
// entries with its kept maximum. The pivot then is the first row whose kept
// maximum is strictly the largest: the pair a full row-major scan finds.
#include "quant/jacobi.hpp"

#include <cmath>
#include <limits>

#include "core/interrupt.hpp"

namespace quorvel::quant {

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

struct RowMax {
    double value = 0.0;
    size_t col = kNone;
};

inline RowMax scan_row(const double* row, size_t i, size_t n) {
    RowMax r;
    for (size_t j = i + 1; j < n; ++j) {
        double v = std::fabs(row[j]);
        if (v > r.value) {
            r.value = v;
            r.col = j;
        }
    }
    return r;
}

// A changed entry of row k at column c: keeps the first largest column.
inline void offer(RowMax& r, double v, size_t c) {
    if (v > r.value || (v == r.value && r.col != kNone && c < r.col)) {
        r.value = v;
        r.col = c;
    }
}

}  // namespace

EigenPairs jacobi_eigen(const Matrix& input) {
    const size_t n = input.size();
    Matrix a = input;
    Matrix v = identity_matrix(n);
    double* A = a.data();
    double* V = v.data();

    std::vector<RowMax> rows(n);
    for (size_t i = 0; i < n; ++i) rows[i] = scan_row(A + i * n, i, n);

    const double max_rotations = 100.0 * static_cast<double>(n) * static_cast<double>(n);
    InterruptPoller poller(1u << 16);
    for (double done = 0.0; done < max_rotations; done += 1.0) {
        double best = 0.0;
        size_t p = 0, q = 1;
        for (size_t i = 0; i < n; ++i) {
            if (rows[i].value > best) {
                best = rows[i].value;
                p = i;
                q = rows[i].col;
            }
        }
        if (best < 1e-12) break;
        poller.tick(2 * n + 16);

        const double F = A[p * n + p], G = A[q * n + q], H = A[p * n + q];
        double theta;
        if (std::fabs(F - G) < 1e-30)
            theta = 0.7853981633974483;
        else
            theta = 0.5 * std::atan((H + H) / (F - G));
        const double c = std::cos(theta), s = std::sin(theta);

        for (size_t k = 0; k < n; ++k) {
            if (k == p || k == q) continue;
            const double ap = A[k * n + p], aq = A[k * n + q];
            const double np = s * aq + c * ap;
            const double nq = c * aq - s * ap;
            A[k * n + p] = np;
            A[p * n + k] = np;
            A[k * n + q] = nq;
            A[q * n + k] = nq;
        }
        const double h = H * ((c + c) * s);
        A[p * n + p] = (F * (c * c) + h) + G * (s * s);
        A[q * n + q] = (F * (s * s) - h) + G * (c * c);
        A[p * n + q] = 0.0;
        A[q * n + p] = 0.0;

        for (size_t l = 0; l < n; ++l) {
            const double vp = V[l * n + p], vq = V[l * n + q];
            V[l * n + p] = s * vq + c * vp;
            V[l * n + q] = c * vq - s * vp;
        }

        // Refresh the kept maxima of the rows this rotation touched.
        for (size_t k = 0; k < n; ++k) {
            if (k == p || k == q || rows[k].col == p || rows[k].col == q) {
                rows[k] = scan_row(A + k * n, k, n);
                continue;
            }
            if (k < p) offer(rows[k], std::fabs(A[k * n + p]), p);
            if (k < q) offer(rows[k], std::fabs(A[k * n + q]), q);
        }
    }

    EigenPairs out;
    out.values.resize(n);
    for (size_t k = 0; k < n; ++k) {
        double d = A[k * n + k];
        out.values[k] = std::isfinite(d) ? d : 0.0;
    }
    out.vectors = std::move(v);
    return out;
}

void sort_eigenpairs_descending(EigenPairs& e) {
    const size_t n = e.values.size();
    // Stable insertion sort on the index: an entry moves left only past
    // strictly smaller values, so equal values (and NaN, which compares
    // false both ways) keep their order.
    std::vector<size_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = i;
    for (size_t i = 1; i < n; ++i) {
        size_t cur = idx[i];
        size_t j = i;
        while (j > 0 && e.values[idx[j - 1]] < e.values[cur]) {
            idx[j] = idx[j - 1];
            --j;
        }
        idx[j] = cur;
    }
    std::vector<double> values(n);
    Matrix vectors(n, e.vectors.cols());
    for (size_t i = 0; i < n; ++i) values[i] = e.values[idx[i]];
    for (size_t r = 0; r < e.vectors.size(); ++r)
        for (size_t i = 0; i < n; ++i) vectors[r][i] = e.vectors[r][idx[i]];
    e.values = std::move(values);
    e.vectors = std::move(vectors);
}

Matrix reconstruct_from_eigen(const std::vector<double>& values, const Matrix& vectors) {
    const size_t n = values.size();
    Matrix m(n, n);
    InterruptPoller poller(1u << 18);
    for (size_t i = 0; i < n; ++i) {
        const auto vi = vectors[i];
        for (size_t k = i; k < n; ++k) {
            const auto vk = vectors[k];
            double sum = 0.0;
            for (size_t j = 0; j < n; ++j) sum += (vi[j] * values[j]) * vk[j];
            if (!std::isfinite(sum)) sum = 0.0;
            m[i][k] = sum;
            m[k][i] = sum;
        }
        poller.tick(n * (n - i));
    }
    return m;
}

}  // namespace quorvel::quant
