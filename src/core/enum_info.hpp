// Declarative description of an enum class as Python sees it.
//
// Each enum of the system is a plain `enum class X : uint8_t` in C++ and one
// `EnumInfo` table: class name, docstring, members (name, value), which text
// str() gives and whether a `value` attribute exists. The Python enum
// protocol (repr, str, int, hash, ==/!=) is generated once from this table
// by src/python/enums.cpp; C++ code uses `member_name()` for the member name
// alone, which is how records and log fields print enum values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel {

enum class EnumStr : uint8_t {
    Repr,   // str() gives the repr text "Class.Member"
    Upper,  // member name in capitals ("YES")
    Snake,  // snake case ("prediction_market", "regime_mr")
    Name,   // the member name itself ("Ucb1")
};

enum class EnumValueAttr : uint8_t {
    None,  // no `value` attribute
    Int,   // `value` is the integer value
    Text,  // `value` is the str() text
};

struct EnumMember {
    std::string_view name;
    uint8_t value;
};

struct EnumInfo {
    std::string_view class_name;
    std::string_view doc;
    std::span<const EnumMember> members;
    EnumStr str_form = EnumStr::Repr;
    EnumValueAttr value_attr = EnumValueAttr::None;
};

// Specialised once per enum type next to its declaration:
//   template <> inline constexpr const EnumInfo& enum_info_v<Side> = side_info;
template <class E>
struct EnumTraits;  // provides: static constexpr const EnumInfo& info = ...;

template <class E>
concept DeclaredEnum = requires { EnumTraits<E>::info; };

// Member name alone ("Yes", "PartiallyFilled"); "?" for an undeclared value.
template <DeclaredEnum E>
constexpr std::string_view member_name(E e) {
    for (const auto& m : EnumTraits<E>::info.members)
        if (m.value == static_cast<uint8_t>(e)) return m.name;
    return "?";
}

}  // namespace quorvel
