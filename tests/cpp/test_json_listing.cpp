// The listing reader: a long JSON listing read one element at a time.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_read.hpp"

namespace json = boost::json;
using quorvel::read_json;

// read_json_each hands a listing's elements on one at a time, each as
// read_json reads it, whatever its size (an element past the reader's own
// buffer included); any other document comes back whole, and a text
// read_json refuses is refused with the same error.
TEST(JsonRead, AListingsElementsAreHandedOnOneAtATime) {
    auto check = [](std::string_view t) {
        SCOPED_TRACE(t.substr(0, 80));
        boost::system::error_code whole, each;
        const json::value want = read_json(t, whole);
        json::array got;
        const json::value rest = quorvel::read_json_each(t, each, [&](const json::value& e) { got.push_back(e); });
        EXPECT_EQ(each, whole) << each.message() << " / " << whole.message();
        if (whole) return;
        if (want.is_array()) {
            EXPECT_EQ(json::value(got), want);
            EXPECT_EQ(rest, json::array());
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(rest, want);
        }
    };
    for (std::string_view t :
         {R"([{"a":1,"b":"a text longer than the small buffer of a string"},[1,[2,[3]]],"s",7,-1.5e3,true,null,{}])",
          R"({"list":[1,2]})", "[]", " [ 1 , {\"a\":[]} ] ", "[1,", "[1,]", "[{\"a\":1}] x", "[0.5", "{\"a\":[1}", ""})
        check(t);
    // Elements past the reader's buffer, two and three hundred of them.
    for (int n : {2, 300}) {
        std::string listing = "[";
        for (int i = 0; i < n; ++i) {
            listing.append(i ? R"(,{"row":")" : R"({"row":")");
            listing.append(40000, 'x');
            listing.append(R"(","n":[1,2.5,{"k":null}]})");
        }
        listing.append("]");
        check(listing);
    }
    // A key past the reader's buffer, in a document read whole and cut
    // short: the library frees a key's block with another alignment than it
    // asked for it with.
    const std::string key = "{\"" + std::string(20000, 'k') + "\":";
    for (const std::string& t : {"[" + key + "1},2]", "[" + key + "nul", key + "null}", key + "nullw:"}) check(t);
    std::string too_deep(33, '[');
    too_deep.append(33, ']');
    check(too_deep);
}

// A venue's listing of 100,000 executions (a week of an active account) is
// read at the memory of one element: the heap in use while the elements are
// handed on stays within a bound that does not follow the listing's length.
// The heap is read from the allocator's own totals (every arena; a build
// whose allocator keeps none reads zeros and checks nothing).
TEST(JsonRead, AHundredThousandExecutionsAreReadInBoundedMemory) {
    auto in_use = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    auto peak_while_read = [&](int n) {
        std::string listing = "[";
        for (int i = 0; i < n; ++i) {
            listing.append(i ? "," : "");
            listing.append(R"({"execution_id":"0000e0d5.)" + std::to_string(100000000 + i) +
                           R"(.01.01","symbol":"AAPL","side":"B","size":2,"price":"150.25","commission":"1.00",)"
                           R"("trade_time_r":1765843200000,"sec_type":"STK","conid":265598,"order_ref":"o-1"})");
        }
        listing.append("]");
        boost::system::error_code ec;
        const std::size_t before = in_use();
        std::size_t peak = before;
        int seen = 0;
        const json::value rest = quorvel::read_json_each(listing, ec, [&](const json::value& e) {
            if (e.is_object() && e.as_object().contains("conid")) ++seen;
            if (seen % 64 == 0) peak = std::max(peak, in_use());
        });
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(seen, n);
        EXPECT_EQ(rest, json::array());
        return peak - before;
    };
    const std::size_t small = peak_while_read(1000);
    const std::size_t large = peak_while_read(100000);
    // The listing's text alone is some 20 MB; its elements kept would be more.
    EXPECT_LT(large, small + (std::size_t{1} << 20)) << "1,000: " << small << " bytes, 100,000: " << large;
}
