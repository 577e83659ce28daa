// The classical Jacobi eigen-decomposition shared by the quant library, with
// the stable descending sort of its eigenpairs and the rebuild V diag(l) V^T.
//
// `jacobi_eigen` always rotates away the largest off-diagonal entry of the
// upper triangle (the first one in row-major scan order among equals), so
// its results, to the last bit, are defined by that pivot order and by the
// rotation formulas written in jacobi.cpp. The pivot search keeps the
// position of each row's largest entry and rescans only the rows a
// rotation touched, which picks exactly the pivot a full scan would pick at
// a fraction of its cost. Up to 100 n^2 rotations are made; the loop polls
// for Ctrl-C.
#pragma once

#include <cstddef>
#include <vector>

#include "quant/numerics/dense.hpp"

namespace quorvel::quant {

struct EigenPairs {
    std::vector<double> values;  // eigenvalue k
    Matrix vectors;              // column k is the eigenvector of value k
};

// Decomposes the n x n matrix `a` (row-major; both triangles are read as the
// rotations dictate, so an asymmetric input is handled deterministically).
// Eigenvalues come in the order of the final diagonal, a non-finite one as
// 0. Never fails; `a` is not changed.
EigenPairs jacobi_eigen(const Matrix& a);

// Reorders the pairs so the eigenvalues descend; stable (equal values keep
// their order). A NaN eigenvalue is ordered as equal to everything around
// it: the insertion order keeps it where it stands relative to its
// neighbours, deterministically.
void sort_eigenpairs_descending(EigenPairs& e);

// V diag(values) V^T, exactly symmetric; a non-finite entry is stored as 0.
Matrix reconstruct_from_eigen(const std::vector<double>& values, const Matrix& vectors);

}  // namespace quorvel::quant
