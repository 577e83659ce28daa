// Lists of names inside representations: ["a", "b \"c\""]. Each name stands
// in double quotes; a double quote or backslash gets a backslash before it,
// tab, carriage return and line feed are written \t, \r and \n, and other
// control characters (C0, DEL and C1) as \u{hex}. An empty list is "[]".
#pragma once

#include <string>
#include <vector>

namespace quorvel::quant {

void append_quoted_name(std::string& out, const std::string& name);
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace quorvel::quant
