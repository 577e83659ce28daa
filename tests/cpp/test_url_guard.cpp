// The loopback exception of the address guard: the addresses of this
// machine a user-given gateway URL may name, and nothing else the guard
// refuses.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "net/url.hpp"

using quorvel::net::address_refusal;
using quorvel::net::loopback_address;

TEST(UrlGuard, LoopbackAddressesAreThisMachinesOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},      {"127.255.3.9", true},     {"::1", true},
        {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},      {"::", false},
        {"::127.0.0.1", false},   {"::2", false},            {"10.0.0.1", false},
        {"169.254.1.1", false},   {"fe80::1", false},        {"::ffff:10.0.0.1", false},
        {"128.0.0.1", false},     {"93.184.216.34", false},  {"localhost", false},
        {"", false},
    };
    for (const auto& [ip, loopback] : cases) {
        EXPECT_EQ(loopback_address(ip), loopback) << ip;
        // Every loopback address is one the guard refuses otherwise.
        if (loopback) {
            EXPECT_TRUE(address_refusal(ip).has_value()) << ip;
        }
    }
}
