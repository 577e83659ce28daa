// Identifiers and clock of the hive (its generator, `LcgRng`, is in core/lcg.hpp).
//
// Every hive record that needs an identity takes it from `new_hive_id`: a
// SipHash-1-3 (zero key) of the wall-clock time and of the calling thread's
// number, written as 16 lower-case hexadecimal digits and cut behind a prefix.
// The time hashed is strictly increasing per thread (a call within the same
// clock step as the thread's previous one takes the next double above it), so
// no two calls in one process hash the same message. Nothing records the ids
// already made: ids cut to few digits can still coincide by chance, so a
// component that makes ids and keys a table by them draws again on collision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::hive {

// Wall-clock Unix seconds: whole seconds plus nanoseconds / 1e9, both as
// doubles (0.0 when the clock reads before 1970).
double wall_clock();

// Nanoseconds since the epoch plus 1, modulo 2^64; 1 before 1970. Seeds the
// generators of objects that own one.
uint64_t clock_seed();

// The calling thread's number: 1, 2, 3... in the order threads first ask.
uint64_t thread_number();

// prefix + the first `digits` (0..16) hexadecimal digits of the hash of the
// time (strictly increasing per thread) and the thread number.
std::string new_hive_id(std::string_view prefix, std::size_t digits);

}  // namespace quorvel::hive
