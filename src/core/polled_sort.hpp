// Sorts of caller-sized input that answer Ctrl-C.
//
// The library's sort of tens of millions of items runs for seconds with no
// chance to poll for interrupts. These split the work into pieces of at
// most kSortRun items, sorted by the library sort, and poll between them,
// so a sort of any size answers within a fraction of a second.
//
// `polled_stable_sort` sorts runs of kSortRun items with std::stable_sort,
// polling after each, then merges neighbouring runs bottom-up, stably,
// polling every kSortPollEvery items merged: exactly std::stable_sort's
// order. A merge holds the shorter of its two runs in scratch memory, at
// most half the range (as std::stable_sort takes); when that cannot be
// allocated the library sort runs alone, without polling, as before.
//
// `polled_sort` partitions the range around a median of three, as
// std::sort does, polling after each partition, until the parts hold at
// most kSortRun items, which std::sort sorts; after too many partitions for
// the size (a bad run of pivots) a part is sorted as the stable sort does,
// with std::sort on its runs. Equivalent items come in an unspecified
// order, as with std::sort; callers whose results depend on that order use
// the stable sort.
//
// When a poll throws, the range's contents are unspecified (some items may
// be lost); the exception ends the computation that owns the range. Polling here throws,
// so these are never called from code built with QUORVEL_CPU_CLONES.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"

namespace quorvel {

// Items a run holds: sorted by the library sort in well under 0.1 s.
inline constexpr std::size_t kSortRun = std::size_t{1} << 20;
// Items merged between polls.
inline constexpr std::size_t kSortPollEvery = std::size_t{1} << 16;

namespace sort_detail {

// Merges the sorted runs [lo, mid) and [mid, hi) in place, stably, with the
// shorter run moved to `buf` first.
template <class It, class T, class Comp>
void merge_runs(It lo, It mid, It hi, T* buf, Comp& comp) {
    const auto left = mid - lo, right = hi - mid;
    if (!comp(*mid, *(mid - 1))) return;  // already in order
    if (left <= right) {
        // Forward: the left run from the buffer, the right one in place
        // (the output never overtakes its reading position).
        T* b = buf;
        T* const be = std::move(lo, mid, buf);
        It r = mid, out = lo;
        while (b != be && r != hi) {
            for (std::size_t k = kSortPollEvery; k != 0 && b != be && r != hi; --k) {
                // Equal items: the left one first (stable).
                if (comp(*r, *b))
                    *out++ = std::move(*r++);
                else
                    *out++ = std::move(*b++);
            }
            poll_interrupt();
        }
        std::move(b, be, out);
    } else {
        // Backward: the right run from the buffer, from the ends down.
        T* b = std::move(mid, hi, buf);
        It l = mid, out = hi;
        while (b != buf && l != lo) {
            for (std::size_t k = kSortPollEvery; k != 0 && b != buf && l != lo; --k) {
                // Equal items: the right one last (stable).
                if (comp(*(b - 1), *(l - 1)))
                    *--out = std::move(*--l);
                else
                    *--out = std::move(*--b);
            }
            poll_interrupt();
        }
        std::move_backward(buf, b, out);
    }
}

template <class It, class Comp, class SortRun>
void polled_merge_sort(It first, It last, Comp& comp, SortRun sort_run) {
    using T = typename std::iterator_traits<It>::value_type;
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n <= kSortRun) {
        sort_run(first, last);
        return;
    }
    std::vector<T> buf;
    try {
        buf.resize(n / 2);
    } catch (const std::bad_alloc&) {
        sort_run(first, last);
        return;
    }
    for (std::size_t lo = 0; lo < n; lo += kSortRun) {
        sort_run(first + lo, first + std::min(lo + kSortRun, n));
        poll_interrupt();
    }
    for (std::size_t width = kSortRun; width < n; width *= 2)
        for (std::size_t lo = 0; lo + width < n; lo += 2 * width)
            merge_runs(first + lo, first + (lo + width), first + std::min(lo + 2 * width, n), buf.data(), comp);
}

}  // namespace sort_detail

namespace sort_detail {

// Moves the median of *a, *b and *c to *result.
template <class It, class Comp>
void move_median_to_first(It result, It a, It b, It c, Comp& comp) {
    if (comp(*a, *b)) {
        if (comp(*b, *c))
            std::iter_swap(result, b);
        else if (comp(*a, *c))
            std::iter_swap(result, c);
        else
            std::iter_swap(result, a);
    } else if (comp(*a, *c)) {
        std::iter_swap(result, a);
    } else if (comp(*b, *c)) {
        std::iter_swap(result, c);
    } else {
        std::iter_swap(result, b);
    }
}

// Partitions [first, last) around the pivot *pivot (outside the range, with
// items not below it on the left end and not above it on the right end, so
// neither scan needs a bound): the returned position starts the items not
// below the pivot. Polls every kSortPollEvery exchanges (a partition of a
// hundred million items takes a second or more).
template <class It, class Comp>
It unguarded_partition(It first, It last, It pivot, Comp& comp) {
    InterruptPoller poll(kSortPollEvery);
    while (true) {
        while (comp(*first, *pivot)) ++first;
        --last;
        while (comp(*pivot, *last)) --last;
        if (!(first < last)) return first;
        std::iter_swap(first, last);
        ++first;
        poll.tick();
    }
}

template <class It, class Comp>
void polled_quick_sort(It first, It last, Comp& comp, int depth) {
    while (static_cast<std::size_t>(last - first) > kSortRun) {
        if (depth-- == 0) {
            polled_merge_sort(first, last, comp, [&](It a, It b) { std::sort(a, b, comp); });
            return;
        }
        const It mid = first + (last - first) / 2;
        move_median_to_first(first, first + 1, mid, last - 1, comp);
        const It cut = unguarded_partition(first + 1, last, first, comp);
        poll_interrupt();
        polled_quick_sort(cut, last, comp, depth);
        last = cut;
    }
    std::sort(first, last, comp);
    poll_interrupt();
}

}  // namespace sort_detail

// std::sort(first, last, comp), answering Ctrl-C (see above).
template <class It, class Comp>
void polled_sort(It first, It last, Comp comp) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    int depth = 0;
    for (std::size_t k = n; k > 1; k >>= 1) depth += 2;
    sort_detail::polled_quick_sort(first, last, comp, depth);
}

// std::stable_sort(first, last, comp), answering Ctrl-C (see above).
template <class It, class Comp>
void polled_stable_sort(It first, It last, Comp comp) {
    sort_detail::polled_merge_sort(first, last, comp, [&](It a, It b) { std::stable_sort(a, b, comp); });
}

}  // namespace quorvel
