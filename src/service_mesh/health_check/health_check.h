// Health checks of the service mesh's endpoints: the check kinds, the settings and outcome of
// one check, and the checker that runs one periodic check per endpoint as a task of the
// blocking call that registered it, keeping each service's latest outcomes. Covered by
// tests/native/service_mesh/health_check_test.cpp and tests/python/test_service_mesh.py.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "service_mesh/shared_table.h"

namespace zolk::service_mesh::health_check {

using WallTime = std::chrono::system_clock::time_point;

enum class HealthCheckType : uint8_t { Http, Tcp, Grpc };

// The kind an endpoint text asks for, by its exact, case-sensitive prefix: grpc:// or grpcs://
// is Grpc, http:// or https:// is Http, anything else (an address with a port) is Tcp.
HealthCheckType check_type_for(std::string_view endpoint);

// The settings of one check. Every check the mesh starts runs with these defaults.
struct HealthCheckConfig {
  std::string path = "/health";  // carried; the endpoint text alone gives the request path
  std::string method = "GET";
  std::optional<std::string> body;
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);  // bounds each whole check
  std::map<std::string, std::string> headers;
  uint16_t expected_status = 200;
};

// The outcome of one check.
struct HealthCheckResult {
  std::string service_name = "unknown";  // the history files records under the real name
  std::string endpoint;
  std::optional<std::string> error;  // none when healthy
  std::chrono::nanoseconds response_time{0};
  WallTime timestamp;
  std::optional<uint16_t> status_code;  // HTTP checks that got a response
  bool healthy = false;
};

// One way of checking an endpoint. Implementations hold no state, so tasks share them.
class HealthCheckProvider {
 public:
  virtual ~HealthCheckProvider() = default;
  // A record for every reachable verdict, healthy or not; an error only where the check
  // could not be attempted (an HTTP endpoint that is no URI, a method that is no token).
  virtual boost::asio::awaitable<Result<HealthCheckResult>> check_health(std::string endpoint,
                                                                        HealthCheckConfig config) const = 0;
};

std::shared_ptr<const HealthCheckProvider> http_provider();
std::shared_ptr<const HealthCheckProvider> tcp_provider();
// Connects to the endpoint text as the TCP check does, scheme included.
std::shared_ptr<const HealthCheckProvider> grpc_provider();

// A finished record for `endpoint`: response time from `start` to now (zero when the wall
// clock went backwards), timestamp now.
HealthCheckResult finish_record(std::string endpoint, WallTime start, bool healthy,
                                std::optional<std::string> error = std::nullopt,
                                std::optional<uint16_t> status_code = std::nullopt);

// Shared by the checker and its tasks; a task keeps the tables alive after the checker goes.
using Providers = std::array<std::shared_ptr<const HealthCheckProvider>, 3>;
using History = SharedTable<std::unordered_map<std::string, std::deque<HealthCheckResult>>>;

class HealthChecker {
 public:
  static constexpr size_t kHistoryLimit = 100;

  // `check_interval` is the period of every check and must be positive.
  explicit HealthChecker(std::chrono::nanoseconds check_interval);

  // Starts the periodic check of `endpoint`, filed under `service_name`, as a task of the
  // blocking call running on this thread: the first check starts at once, later ones every
  // interval, and the task ends when that call ends. Each call starts a task of its own.
  void start_health_check(std::string service_name, std::string endpoint);

  // One check of `endpoint` with the provider of its kind, within `config.timeout`: a check
  // that runs out of time is recorded unhealthy with the time it was given.
  boost::asio::awaitable<Result<HealthCheckResult>> check_health(std::string endpoint,
                                                                HealthCheckConfig config) const;

  // The records of `service_name`, oldest first.
  boost::asio::awaitable<std::vector<HealthCheckResult>> history(std::string service_name) const;

  std::chrono::nanoseconds check_interval() const { return check_interval_; }
  // How many periodic checks were ever started.
  size_t started_checks() const { return started_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const Providers> providers_;
  History results_ = make_shared_table<std::unordered_map<std::string, std::deque<HealthCheckResult>>>();
  std::atomic<size_t> started_{0};
  std::chrono::nanoseconds check_interval_;
};

}  // namespace zolk::service_mesh::health_check
