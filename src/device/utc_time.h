// The device time base: UTC instants with nanosecond resolution from the wall clock, their
// RFC 3339 and display texts, and whole-second differences. Covered by
// tests/native/device/utc_time_test.cpp.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace zolk::device {

// Whole seconds since the Unix epoch and the nanoseconds into that second. Instants run up to
// the last nanosecond of year 9999: RFC 3339 writes a four-digit year, so a later instant
// would have no text, and plus_seconds refuses to make one.
struct UtcTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;  // 0 to 999,999,999

  static UtcTime now();
  static UtcTime from_unix_nanos(uint64_t nanos);

  // This instant plus `secs` seconds, or nothing when the sum passes the end of year 9999.
  std::optional<UtcTime> plus_seconds(uint64_t secs) const;

  // "2026-12-12T17:09:41.500+00:00": the fraction only when it is not zero, in 3, 6 or 9
  // digits (the fewest that are exact), and the offset always written as +00:00.
  std::string rfc3339() const;
  // "2026-12-12 17:09:41.500 UTC": the same date, time and fraction.
  std::string display() const;

  auto operator<=>(const UtcTime&) const = default;
};

// The time from `from` to `to` in whole seconds, truncated toward zero: 2.9 s gives 2,
// -0.4 s gives 0 and -1.5 s gives -1.
int64_t whole_seconds_between(UtcTime from, UtcTime to);

}  // namespace zolk::device
