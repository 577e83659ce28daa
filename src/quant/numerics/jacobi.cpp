// Jacobi rotations with the largest-pivot rule. Each row keeps the column of
// its largest upper-triangle magnitude (the first such column; 0 magnitudes
// and NaN never qualify, as in a full scan that starts from best = 0 and
// replaces only on a strictly larger value). A rotation on (p, q) changes
// rows p and q completely and, in every other row, only the entries of
// columns p and q, so rows p and q are rescanned, a row whose kept column
// was p or q is rescanned, and any other row only compares its two changed
// entries with its kept maximum. The pivot then is the first row whose kept
// maximum is strictly the largest: the pair a full row-major scan finds.
// A tournament over the rows' maxima finds that row in log n steps, the
// maxima of rows p and q are gathered while the rotation writes them, and
// a row whose kept column was p or q is rescanned only when neither new
// entry strictly exceeds its old maximum.
#include "quant/numerics/jacobi.hpp"

#include <cmath>
#include <cstring>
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

// The row holding the pivot: a tournament over the rows' kept maxima in
// which the larger maximum wins and, between equal ones, the lower row, so
// the root is the first row whose maximum is strictly the largest, as a
// scan of the rows in order finds it. A rotation changes the maxima of a
// few rows; each change replays only its path to the root.
class PivotTree {
public:
    PivotTree(const std::vector<RowMax>& rows) : rows_(rows) {
        size_ = 1;
        while (size_ < rows.size()) size_ <<= 1;
        node_.assign(2 * size_, kNone);
        for (size_t i = 0; i < rows.size(); ++i) node_[size_ + i] = i;
        for (size_t i = size_ - 1; i >= 1; --i) node_[i] = winner(node_[2 * i], node_[2 * i + 1]);
    }
    size_t top() const { return node_[1]; }
    void changed(size_t row) {
        for (size_t i = (size_ + row) >> 1; i >= 1; i >>= 1) node_[i] = winner(node_[2 * i], node_[2 * i + 1]);
    }

private:
    size_t winner(size_t a, size_t b) const {
        if (b == kNone) return a;
        if (a == kNone) return b;
        // a < b always: the left subtree holds the lower rows.
        return rows_[b].value > rows_[a].value ? b : a;
    }
    const std::vector<RowMax>& rows_;
    size_t size_ = 1;
    std::vector<size_t> node_;
};

}  // namespace

EigenPairs jacobi_eigen(const Matrix& input) {
    const size_t n = input.size();
    Matrix a = input;
    // The eigenvectors are kept transposed (row k of vt is column k of V),
    // so a rotation updates two contiguous rows.
    Matrix vt = identity_matrix(n);
    double* A = a.data();
    double* Vt = vt.data();

    // A rotation writes row p and column p (and q) with the same values, so
    // an input that is symmetric to the bit stays so: its upper triangle
    // alone is kept. An asymmetric input reads and writes both triangles.
    bool symmetric = true;
    for (size_t i = 0; i < n && symmetric; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (std::memcmp(&A[i * n + j], &A[j * n + i], sizeof(double)) != 0) {
                symmetric = false;
                break;
            }

    std::vector<RowMax> rows(n);
    for (size_t i = 0; i < n; ++i) rows[i] = scan_row(A + i * n, i, n);

    PivotTree tree(rows);
    std::vector<size_t> touched;  // rows whose kept maximum changed
    const double max_rotations = 100.0 * static_cast<double>(n) * static_cast<double>(n);
    InterruptPoller poller(1u << 16);
    for (double done = 0.0; done < max_rotations; done += 1.0) {
        const size_t top = tree.top();
        if (top == kNone || rows[top].value < 1e-12) break;
        const size_t p = top, q = rows[top].col;
        poller.tick(2 * n + 16);

        const double F = A[p * n + p], G = A[q * n + q], H = A[p * n + q];
        double theta;
        if (std::fabs(F - G) < 1e-30)
            theta = 0.7853981633974483;
        else
            theta = 0.5 * std::atan((H + H) / (F - G));
        const double c = std::cos(theta), s = std::sin(theta);

        // Every other row k: its entries in columns p and q, then its kept
        // maximum (only those two entries of row k changed). Rows p and q
        // change completely; their maxima are gathered in the same pass, in
        // column order (their entry in the other's column becomes 0, which
        // never qualifies).
        RowMax row_p, row_q;
        touched.clear();
        auto account = [&](size_t k, double np, double nq) {
            const double mp = std::fabs(np), mq = std::fabs(nq);
            if (k > p && mp > row_p.value) row_p = {mp, k};
            if (k > q && mq > row_q.value) row_q = {mq, k};
            if (k > q) return;  // p < q < k: no changed entry in row k's upper part
            RowMax& r = rows[k];
            const RowMax before = r;
            if (r.col == p || r.col == q) {
                // Its other entries are at most the old maximum: a changed
                // entry strictly above it is the new one (p before q on a
                // tie); otherwise the row is scanned again.
                RowMax fresh;
                if (k < p) fresh = {mp, p};
                if (mq > fresh.value) fresh = {mq, q};
                if (fresh.col != kNone && fresh.value > r.value)
                    r = fresh;
                else
                    r = scan_row(A + k * n, k, n);
            } else {
                if (k < p) offer(r, mp, p);
                offer(r, mq, q);
            }
            if (r.value != before.value || r.col != before.col) touched.push_back(k);
        };
        if (symmetric) {
            // Only the upper triangle is kept (and read): entry (k, j) lives
            // at row min(k, j), which halves the entries written and the
            // cache lines crossed down a column.
            auto rotate = [&](size_t k, double& ep, double& eq) {
                const double ap = ep, aq = eq;
                const double np = s * aq + c * ap;
                const double nq = c * aq - s * ap;
                ep = np;
                eq = nq;
                account(k, np, nq);
            };
            for (size_t k = 0; k < p; ++k) rotate(k, A[k * n + p], A[k * n + q]);
            for (size_t k = p + 1; k < q; ++k) rotate(k, A[p * n + k], A[k * n + q]);
            for (size_t k = q + 1; k < n; ++k) rotate(k, A[p * n + k], A[q * n + k]);
        } else {
            for (size_t k = 0; k < n; ++k) {
                if (k == p || k == q) continue;
                const double ap = A[k * n + p], aq = A[k * n + q];
                const double np = s * aq + c * ap;
                const double nq = c * aq - s * ap;
                A[k * n + p] = np;
                A[p * n + k] = np;
                A[k * n + q] = nq;
                A[q * n + k] = nq;
                account(k, np, nq);
            }
        }
        const double h = H * ((c + c) * s);
        A[p * n + p] = (F * (c * c) + h) + G * (s * s);
        A[q * n + q] = (F * (s * s) - h) + G * (c * c);
        A[p * n + q] = 0.0;
        A[q * n + p] = 0.0;
        rows[p] = row_p;
        rows[q] = row_q;
        tree.changed(p);
        tree.changed(q);
        for (size_t k : touched) tree.changed(k);

        double* vp = Vt + p * n;
        double* vq = Vt + q * n;
        for (size_t l = 0; l < n; ++l) {
            const double xp = vp[l], xq = vq[l];
            vp[l] = s * xq + c * xp;
            vq[l] = c * xq - s * xp;
        }
    }

    EigenPairs out;
    out.values.resize(n);
    for (size_t k = 0; k < n; ++k) {
        double d = A[k * n + k];
        out.values[k] = std::isfinite(d) ? d : 0.0;
    }
    out.vectors = transpose(vt);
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
