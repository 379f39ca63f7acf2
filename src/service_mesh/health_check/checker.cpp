// The health checker: choosing a check's kind, the periodic check task, the time limit on
// each check and the bounded history. Covered by tests/native/service_mesh/health_check_test.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cassert>
#include <utility>

#include "platform/log_facade.h"
#include "platform/runtime/task_group.h"
#include "platform/runtime/timer.h"
#include "platform/text.h"
#include "service_mesh/health_check/health_check.h"

namespace zolk::service_mesh::health_check {
namespace {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Target under which a failed periodic check is logged as a warning.
constexpr std::string_view kLogTarget = "zolk::service_mesh::health_check";

// substr clamps to the text's length, so text shorter than the prefix compares whole and fails;
// the match is case-sensitive.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

asio::awaitable<Result<HealthCheckResult>> check_within_limit(const HealthCheckProvider& provider,
                                                              std::string endpoint, HealthCheckConfig config) {
  WallTime start = std::chrono::system_clock::now();
  // The timeout is copied out first because config is moved into the provider call on the next
  // line.
  auto limit = config.timeout;
  auto outcome = co_await platform::runtime::with_timeout(provider.check_health(endpoint, std::move(config)), limit);
  // A check that ends in time returns the provider's Result as it is, errors included.
  if (outcome) co_return std::move(*outcome);
  // The start was taken before the check, so the response time covers the whole wait; with the
  // default 5 s timeout the message reads "Health check timed out after 5000 ms".
  co_return finish_record(std::move(endpoint), start, false,
                          fmt::format("Health check timed out after {} ms", duration_cast<milliseconds>(limit).count()));
}

asio::awaitable<void> append_record(History results, std::string service_name, HealthCheckResult record) {
  auto guard = co_await results->lock.write();
  // operator[] creates an empty history for a service on its first record.
  std::deque<HealthCheckResult>& records = results->entries[service_name];
  // Pushing the 101st record evicts the oldest, so each service keeps at most kHistoryLimit
  // records.
  records.push_back(std::move(record));
  while (records.size() > HealthChecker::kHistoryLimit) records.pop_front();
}

// One task per started check. It ends at its next wait once the call that started it ends;
// a failed or unhealthy check never ends it. Ticks missed while a check ran are due at once.
asio::awaitable<void> run_periodic_check(std::shared_ptr<const Providers> providers, History results,
                                         std::string service_name, std::string endpoint, HealthCheckType kind,
                                         std::chrono::nanoseconds interval) {
  // The interval runs on this task's own executor, so its ticks stay with the task that created
  // it.
  platform::runtime::Interval ticks(co_await asio::this_coro::executor, interval);
  // A fresh default config, with its 5 s timeout, is used for every tick.
  const HealthCheckConfig config;
  // Providers holds http, tcp, grpc in that order, matching HealthCheckType values 0, 1, 2, so the
  // kind indexes it directly; the provider is picked once per task.
  const HealthCheckProvider& provider = *(*providers)[size_t(kind)];
  while (co_await ticks.tick()) {
    Result<HealthCheckResult> outcome = co_await check_within_limit(provider, endpoint, config);
    // A check that could not be attempted is logged with its endpoint redacted and is left out of
    // the history.
    if (!outcome) {
      platform::log_event(platform::LogLevel::Warn, kLogTarget,
                          fmt::format("Health check failed for {}: {}", platform::redact_url(endpoint),
                                      outcome.error().display()));
      continue;
    }
    co_await append_record(results, service_name, std::move(outcome).value());
  }
}

}  // namespace

HealthCheckType check_type_for(std::string_view endpoint) {
  if (starts_with(endpoint, "grpc://") || starts_with(endpoint, "grpcs://")) return HealthCheckType::Grpc;
  if (starts_with(endpoint, "http://") || starts_with(endpoint, "https://")) return HealthCheckType::Http;
  return HealthCheckType::Tcp;
}

HealthCheckResult finish_record(std::string endpoint, WallTime start, bool healthy, std::optional<std::string> error,
                                std::optional<uint16_t> status_code) {
  HealthCheckResult record;
  record.endpoint = std::move(endpoint);
  record.error = std::move(error);
  record.timestamp = std::chrono::system_clock::now();
  // Clamped at zero so a wall-clock step backwards cannot yield a negative response time.
  record.response_time = std::max(record.timestamp - start, WallTime::duration::zero());
  record.status_code = status_code;
  record.healthy = healthy;
  return record;
}

HealthChecker::HealthChecker(std::chrono::nanoseconds check_interval)
    : providers_(std::make_shared<const Providers>(Providers{http_provider(), tcp_provider(), grpc_provider()})),
      check_interval_(check_interval) {
  // The assert compiles out under NDEBUG, so release builds do not check the interval.
  assert(check_interval > std::chrono::nanoseconds::zero() && "a periodic check needs a positive interval");
}

void HealthChecker::start_health_check(std::string service_name, std::string endpoint) {
  // The kind is fixed when the check starts; every later tick uses the same provider.
  HealthCheckType kind = check_type_for(endpoint);
  platform::runtime::spawn(
      run_periodic_check(providers_, results_, std::move(service_name), std::move(endpoint), kind, check_interval_));
  // The counter only ever grows and counts starts, not running tasks; no other data depends on it,
  // so relaxed ordering suffices.
  started_.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<Result<HealthCheckResult>> HealthChecker::check_health(std::string endpoint,
                                                                      HealthCheckConfig config) const {
  // Same dispatch by endpoint prefix as the periodic path, run once with the caller's config.
  const HealthCheckProvider& provider = *(*providers_)[size_t(check_type_for(endpoint))];
  co_return co_await check_within_limit(provider, std::move(endpoint), std::move(config));
}

asio::awaitable<std::vector<HealthCheckResult>> HealthChecker::history(std::string service_name) const {
  // A read lock, so several readers can copy histories at once while append_record waits for them.
  auto guard = co_await results_->lock.read();
  auto it = results_->entries.find(service_name);
  // An unknown service gives an empty list rather than an error.
  if (it == results_->entries.end()) co_return std::vector<HealthCheckResult>{};
  // Copied out so the caller keeps the records after the lock is released.
  co_return std::vector<HealthCheckResult>(it->second.begin(), it->second.end());
}

}  // namespace zolk::service_mesh::health_check
