// The device time base: RFC 3339 and display texts, the end of the representable range, and
// the whole-second arithmetic of allocations against a fixed clock.
#include "device/utc_time.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "device/requests.h"

namespace zolk::device {
namespace {

// The last second of 9999-12-31 as Unix seconds, which the texts below show as 23:59:59 and
// plus_seconds treats as its upper bound.
constexpr int64_t kLastSecondOf9999 = 253'402'300'799;

// The fraction is printed in groups of 3, 6 or 9 digits, whichever is the shortest that holds the
// nanoseconds exactly. For example, 500,000,000 gives .500, 123,000 gives .000123 and 1 gives
// .000000001, while zero nanoseconds print no fraction.
TEST(UtcTime, Texts) {
  struct Case {
    UtcTime t;
    const char* rfc3339;
    const char* display;
  };
  const std::vector<Case> cases = {
      {{0, 0}, "1970-01-01T00:00:00+00:00", "1970-01-01 00:00:00 UTC"},
      {{951'782'400, 500'000'000}, "2000-02-29T00:00:00.500+00:00", "2000-02-29 00:00:00.500 UTC"},
      {{1'797'095'381, 120'000'000}, "2026-12-12T17:09:41.120+00:00", "2026-12-12 17:09:41.120 UTC"},
      {{1'797'095'381, 123'000}, "2026-12-12T17:09:41.000123+00:00", "2026-12-12 17:09:41.000123 UTC"},
      {{1'797'095'381, 1}, "2026-12-12T17:09:41.000000001+00:00", "2026-12-12 17:09:41.000000001 UTC"},
      {{1'797'095'381, 999'999'999}, "2026-12-12T17:09:41.999999999+00:00", "2026-12-12 17:09:41.999999999 UTC"},
      {{kLastSecondOf9999, 0}, "9999-12-31T23:59:59+00:00", "9999-12-31 23:59:59 UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.rfc3339(), c.rfc3339);
    EXPECT_EQ(c.t.display(), c.display);
  }
}

TEST(UtcTime, ClockReadingsSplitIntoSecondsAndNanoseconds) {
  // 1,797,095,381,000,000,007 ns splits into 1,797,095,381 s and 7 ns.
  UtcTime t = UtcTime::from_unix_nanos(1'797'095'381'000'000'007);
  EXPECT_EQ(t.seconds, 1'797'095'381);
  EXPECT_EQ(t.nanos, 7u);
}

TEST(UtcTime, PlusSecondsStopsAtTheEndOfYear9999) {
  const UtcTime now{1'797'095'381, 5};
  EXPECT_EQ(now.plus_seconds(60), (UtcTime{1'797'095'441, 5}));
  EXPECT_EQ(now.plus_seconds(uint64_t(kLastSecondOf9999 - now.seconds)), (UtcTime{kLastSecondOf9999, 5}));
  // One second past the bound gives nullopt. The two huge counts check that the addition neither
  // overflows nor turns negative on the way.
  EXPECT_EQ(now.plus_seconds(uint64_t(kLastSecondOf9999 - now.seconds) + 1), std::nullopt);
  EXPECT_EQ(now.plus_seconds(uint64_t(1) << 63), std::nullopt);
  EXPECT_EQ(now.plus_seconds(std::numeric_limits<uint64_t>::max()), std::nullopt);
}

// The differences go from 1,000.5 s to each target. Truncation toward zero turns -1.5 s into -1,
// not -2, and -0.4 s into 0.
TEST(UtcTime, WholeSecondsTruncateTowardZero) {
  const UtcTime base{1'000, 500'000'000};
  struct Case {
    UtcTime to;
    int64_t secs;
  };
  const std::vector<Case> cases = {
      {{1'003, 400'000'000}, 2},   // 2.9 s
      {{1'000, 100'000'000}, 0},   // -0.4 s
      {{999, 0}, -1},              // -1.5 s
      {{998, 500'000'000}, -2},    // -2 s
      {{1'000, 500'000'000}, 0},
      {{1'001, 500'000'000}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(whole_seconds_between(base, c.to), c.secs) << c.to.rfc3339();
}

// Only the timeout varies; the id, type and empty requirements are fixed.
ResourceRequest request_with_timeout(uint64_t secs) {
  ResourceRequest q{"r1", DeviceType::GPU, {}};
  q.timeout_secs = secs;
  return q;
}

TEST(ResourceAllocationTiming, ExpiresExactlyTheTimeOutLater) {
  const UtcTime at{1'797'095'381, 250'000'000};
  auto a = ResourceAllocation::make("a1", "dev-7", "GPU-8-GB", request_with_timeout(60), at);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->allocated_at(), at);
  EXPECT_EQ(a->expires_at(), (UtcTime{1'797'095'441, 250'000'000}));
  // 100 ms after allocation, 59.9 s remain, and the count truncates this to 59.
  EXPECT_EQ(a->remaining_time({1'797'095'381, 350'000'000}), 59);
  // Expiry is exclusive: the exact expiry instant is not yet expired, one nanosecond later is.
  EXPECT_FALSE(a->is_expired(a->expires_at()));
  EXPECT_TRUE(a->is_expired({1'797'095'441, 250'000'001}));
  EXPECT_EQ(a->text(), "ZOLKResourceAllocation(id: a1, device: GPU-8-GB (dev-7), expires: 2026-12-12 17:10:41.250 UTC)");
}

// With a zero timeout the allocation expires at its own instant. Remaining time then truncates
// toward zero: 0 at 0.999999999 s past, -1 at 1 s and -2 at 2.5 s.
TEST(ResourceAllocationTiming, ZeroTimeOutCountsDownPastZero) {
  const UtcTime at{2'000, 0};
  auto a = ResourceAllocation::make("a", "d", "n", request_with_timeout(0), at);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->is_expired(at));
  EXPECT_TRUE(a->is_expired({2'000, 1}));
  EXPECT_EQ(a->remaining_time({2'000, 999'999'999}), 0);
  EXPECT_EQ(a->remaining_time({2'001, 0}), -1);
  EXPECT_EQ(a->remaining_time({2'002, 500'000'000}), -2);
}

TEST(ResourceAllocationTiming, AnExpiryPastTheRangeMakesNoAllocation) {
  // Both timeouts put the expiry past the last representable second, so make yields no allocation
  // instead of a wrapped time.
  EXPECT_FALSE(ResourceAllocation::make("a", "d", "n", request_with_timeout(9'223'372'036'854'775), {2'000, 0}));
  EXPECT_FALSE(ResourceAllocation::make("a", "d", "n", request_with_timeout(UINT64_MAX), {2'000, 0}));
}

}  // namespace
}  // namespace zolk::device
