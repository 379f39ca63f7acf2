// Per-thread random numbers for sampling decisions, version-4 UUIDs and values no one may guess.
//
// `random_u64` is a fast per-thread generator seeded once per thread from the operating
// system; it is for statistical choices only: a few of its values tell the rest. `uuid_v4`
// and `unpredictable_u64` draw from the kernel's CSPRNG (getrandom), in blocks buffered per
// thread, so their values cannot be predicted from earlier ones. Every call works in any thread,
// a forked child and an exit handler alike; a thread keeps no state that needs tearing down.
// Covered by tests/native/platform/random_test.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace zolk::platform {

// A uniform 64-bit value from the calling thread's generator.
uint64_t random_u64();

// A uniform 64-bit value from the CSPRNG, for what another user must not guess from values
// seen before (a temporary file's name in a shared folder).
uint64_t unpredictable_u64();

// A uniform number in [0, 1): the top 53 bits of one random_u64 value, scaled by 2^-53.
double random_unit();

// A fresh version-4 UUID in lower-case hyphenated text (36 characters).
std::string uuid_v4();

// The same as 16 bytes, version and variant bits set, for callers that keep identifiers
// as numbers and write their text only where it leaves them.
using UuidBytes = std::array<unsigned char, 16>;
UuidBytes uuid_v4_bytes();
// Writes the 36-character lower-case hyphenated text of `bytes` to `out`.
void write_uuid_text(const UuidBytes& bytes, char* out);

}  // namespace zolk::platform
