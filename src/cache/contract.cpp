// The cache's clock, the entry record, and the batch and pattern operations every backend
// inherits. Covered by tests/native/cache/contract_test.cpp.
#include "cache/contract.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/clock.h"
#include "platform/pattern_budget.h"

namespace zolk::cache {

// Integer division truncates to the whole second: 1,999,999 microseconds give 1.
uint64_t now_seconds() { return platform::unix_micros() / 1'000'000; }

CachedValue::CachedValue(std::string v, std::optional<uint64_t> ttl_seconds) : value(std::move(v)) {
  // One clock reading serves both fields, so a new entry's last access and the base of its expiry
  // are the same second.
  const uint64_t now = now_seconds();
  if (ttl_seconds) expires_at = expiry_after(now, *ttl_seconds);
  last_accessed = now;
}

Task<Result<std::vector<std::optional<std::string>>>> Cache::get_multi(std::vector<std::string> keys) {
  std::vector<std::optional<std::string>> values;
  values.reserve(keys.size());
  for (const std::string& key : keys) {
    // Each get is awaited before the next starts; the first error ends the batch, and the values
    // read so far are dropped.
    Result<std::optional<std::string>> value = co_await get(key);
    if (!value.ok()) co_return std::move(value).error();
    values.push_back(std::move(value).value());
  }
  co_return values;
}

Task<Status> Cache::set_multi(std::vector<std::pair<std::string, std::string>> items,
                              std::optional<uint64_t> ttl_seconds) {
  for (const auto& [key, value] : items) {
    Status stored = co_await set(key, value, ttl_seconds);
    // Keys stored before a failing set stay stored.
    if (!stored.ok()) co_return stored;
  }
  co_return Status();
}

Task<Result<size_t>> Cache::delete_multi(std::vector<std::string> keys) {
  size_t removed = 0;
  for (const std::string& key : keys) {
    Result<bool> r = co_await delete_(key);
    if (!r.ok()) co_return std::move(r).error();
    // A key that was absent adds nothing, so the count is of removals, not of keys asked for.
    removed += *r ? 1 : 0;
  }
  co_return removed;
}

Task<std::vector<bool>> Cache::exists_multi(std::vector<std::string> keys) {
  std::vector<bool> present;
  present.reserve(keys.size());
  // exists cannot fail, so this batch gives one answer per key, in the keys' order.
  for (const std::string& key : keys) present.push_back(co_await exists(key));
  co_return present;
}

Task<Result<size_t>> Cache::delete_by_pattern(std::string pattern) {
  // Keys are listed before the pattern is checked, so a listing failure is reported even for an
  // invalid pattern.
  Result<std::vector<std::string>> listed = co_await keys();
  if (!listed.ok()) co_return std::move(listed).error();
  // Callers may pass outside text: RE2 matches in time linear in the key, and the shared
  // budget bounds what compiling the pattern may cost.
  if (!platform::within_pattern_budget(pattern))
    co_return Error::other(fmt::format("Invalid pattern: pattern longer than {} bytes", platform::kMaxPatternBytes));
  const RE2 re(pattern, platform::outside_pattern_options());
  if (!re.ok()) co_return Error::other("Invalid pattern: " + re.error());
  size_t removed = 0;
  for (const std::string& key : *listed) {
    // PartialMatch finds the pattern anywhere in the key: "user" matches zolk:cache:user:1;
    // anchoring with ^ and $ asks for a whole-key match.
    if (!RE2::PartialMatch(key, re)) continue;
    Result<bool> r = co_await delete_(key);
    if (!r.ok()) co_return std::move(r).error();
    // A key removed by another caller since the listing counts 0 here.
    removed += *r ? 1 : 0;
  }
  co_return removed;
}

}  // namespace zolk::cache
