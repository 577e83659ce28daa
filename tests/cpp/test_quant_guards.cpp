// The quant library's shared guards: argument rules with their message
// families, the allocation guard, and interrupt polling (a checker that
// throws ends the computation; none installed means polling does nothing).
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "core/interrupt.hpp"
#include "quant/execution/almgren_chriss.hpp"
#include "quant/numerics/arg_rules.hpp"

using namespace quorvel;
using namespace quorvel::quant;

TEST(ArgRules, FirstViolationInOrder) {
    ArgRules r;
    r.positive("a", 1.0).non_negative("b", -0.0).finite("c", 5.0).at_least_one("n", 3);
    EXPECT_FALSE(r.failed());
    ArgRules s;
    s.positive("a", -0.0).non_negative("b", NAN);
    ASSERT_TRUE(s.failed());
    EXPECT_EQ(s.error().text, "a must be a positive finite number");
    ArgRules t;
    t.finite("x", INFINITY).at_least_one("n", 0);
    EXPECT_EQ(t.error().text, "x must be finite");
    ArgRules u;
    u.non_negative("b", -1.0);
    EXPECT_EQ(u.error().text, "b must be a non-negative finite number");
    ArgRules v;
    v.at_least_one("n_steps", 0);
    EXPECT_EQ(v.error().text, "n_steps must be at least 1");
}

TEST(ArgRules, AllocationGuard) {
    EXPECT_TRUE(allocation_fits(1000, 8));
    EXPECT_FALSE(allocation_fits(uint64_t{1} << 62, 8));  // overflows
    EXPECT_FALSE(allocation_fits(uint64_t{1} << 60, 8));  // beyond any machine's memory
}

namespace {
int g_polls = 0;
void counting_checker() {
    if (++g_polls == 3) throw std::runtime_error("interrupted");
}
}  // namespace

TEST(Interrupt, CheckerEndsLongComputation) {
    EXPECT_TRUE(ac_efficient_frontier(100.0, 10, 0.3, 0.1, 0.01, 20).ok());  // no checker: nothing happens
    g_polls = 0;
    set_interrupt_checker(&counting_checker);
    EXPECT_THROW((void)ac_efficient_frontier(100.0, 10, 0.3, 0.1, 0.01, 20), std::runtime_error);
    set_interrupt_checker(nullptr);
    EXPECT_EQ(g_polls, 3);
    InterruptPoller p(4);
    for (int i = 0; i < 8; ++i) p.tick();  // no checker installed again
}
