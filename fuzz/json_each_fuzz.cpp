// The listing reader against the whole-document reader: for any text,
// read_json_each accepts exactly what read_json accepts; for an accepted
// top-level array it hands on each element equal to the document's, in
// order, and returns an empty array; any other accepted document comes back
// whole. A text both refuse hands on at most a prefix of elements.
#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s(reinterpret_cast<const char*>(data), size);
    boost::system::error_code whole_ec, each_ec;
    const boost::json::value whole = quorvel::read_json(s, whole_ec);
    std::vector<boost::json::value> handed;
    const boost::json::value each =
        // Copied into the default storage: the element's own memory is the
        // reader's and is reused for the next one.
        quorvel::read_json_each(s, each_ec, [&](const boost::json::value& v) {
            handed.emplace_back(v, boost::json::storage_ptr());
        });
    fuzz_check(!whole_ec == !each_ec, fuzz_hex(s));
    if (whole_ec) return 0;
    if (whole.is_array()) {
        const boost::json::array& a = whole.get_array();
        fuzz_check(each.is_array() && each.get_array().empty(), fuzz_hex(s));
        fuzz_check(handed.size() == a.size(), fuzz_hex(s));
        for (size_t i = 0; i < a.size(); ++i) fuzz_check(handed[i] == a[i], fuzz_hex(s));
    } else {
        fuzz_check(handed.empty() && each == whole, fuzz_hex(s));
    }
    return 0;
}

std::vector<std::string> quorvel_fuzz_dictionary() {
    return {"[", "]", "{", "}", ",", ":", "\"", "\\u00e9", "\\ud83d\\ude00", "1e308", "1e309", "-0", "0.1",
            "123456789012345678901234567890", "true", "false", "null", " ", "\"time\":", "[[[[[[[[[[[[[[[[",
            std::string(20000, 'x')};
}
