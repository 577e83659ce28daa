// The listing reader: a long JSON listing read one element at a time.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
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
