// <regex> for the tests that match texts against patterns.
//
// GCC 12 with the sanitizers' -O1 reports -Wmaybe-uninitialized inside
// libstdc++'s regex compiler (the std::function member of a state that
// `_NFA::_M_insert_*` moves into its vector): a compiler false positive in
// the library's own code, which the tests cannot reach. It is silenced for
// this header alone, so that the same warning anywhere else still shows.
// clang has no such warning (and would warn of the unknown name).
#pragma once

#if defined(__clang__)
#include <regex>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#endif
