// UTC instants of the device model and their texts. Covered by
// tests/native/device/utc_time_test.cpp.
#include "device/utc_time.h"

#include <date/date.h>
#include <fmt/format.h>

#include "platform/clock.h"

namespace zolk::device {
namespace {

constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// 9999-12-31T23:59:59 as seconds since the epoch.
constexpr int64_t kLastSecond =
    date::sys_days(date::year(9999) / 12 / 31).time_since_epoch().count() * 86400LL + 86399;

// The date, the time of day and the fraction, joined by `separator` ('T' or ' ').
std::string date_time_text(const UtcTime& t, char separator) {
  using namespace std::chrono;
  sys_seconds instant{seconds(t.seconds)};
  auto day = date::floor<date::days>(instant);
  date::year_month_day ymd(day);
  date::hh_mm_ss<seconds> tod(instant - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), separator, tod.hours().count(), tod.minutes().count(),
                                tod.seconds().count());
  if (t.nanos == 0) return out;
  if (t.nanos % 1'000'000 == 0) return out + fmt::format(".{:03}", t.nanos / 1'000'000);
  if (t.nanos % 1'000 == 0) return out + fmt::format(".{:06}", t.nanos / 1'000);
  return out + fmt::format(".{:09}", t.nanos);
}

}  // namespace

UtcTime UtcTime::now() { return from_unix_nanos(platform::unix_nanos()); }

UtcTime UtcTime::from_unix_nanos(uint64_t nanos) {
  return {int64_t(nanos / kNanosPerSecond), uint32_t(nanos % kNanosPerSecond)};
}

std::optional<UtcTime> UtcTime::plus_seconds(uint64_t secs) const {
  if (seconds > kLastSecond || secs > uint64_t(kLastSecond - seconds)) return std::nullopt;
  return UtcTime{seconds + int64_t(secs), nanos};
}

std::string UtcTime::rfc3339() const { return date_time_text(*this, 'T') + "+00:00"; }

std::string UtcTime::display() const { return date_time_text(*this, ' ') + " UTC"; }

int64_t whole_seconds_between(UtcTime from, UtcTime to) {
  int64_t secs = to.seconds - from.seconds;
  int64_t nanos = int64_t(to.nanos) - int64_t(from.nanos);
  // Borrow from the seconds only where the fraction points the other way, so that the
  // result is truncated toward zero rather than floored.
  if (secs > 0 && nanos < 0) return secs - 1;
  if (secs < 0 && nanos > 0) return secs + 1;
  return secs;
}

}  // namespace zolk::device
