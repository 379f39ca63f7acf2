// Back-end servers and the load balancer the service mesh holds. The balancer is data: it is
// made empty and nothing yet adds a server, picks one or reads the strategy byte.
// Covered by tests/native/gateway/gateway_test.cpp and tests/python/test_gateway.py.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/async_rwlock.h"

namespace zolk::gateway {

struct BackendServer {
  BackendServer(std::string id, std::string url) : id(std::move(id)), url(std::move(url)) {}

  std::string id;
  std::string url;
  uint32_t weight = 1;
  uint64_t max_connections = 100;
  std::string health_check_path = "/health";
  bool healthy = true;
};

// The strategy as the service mesh's configuration gives it; the balancer keeps the byte
// and assigns it no meaning of its own.
using LoadBalancingStrategy = uint8_t;

// One server's live figures.
struct ServerStats {
  std::atomic<uint64_t> active_connections{0};
  std::atomic<uint64_t> total_requests{0};
};

// Always held through a shared pointer.
class LoadBalancer {
 public:
  explicit LoadBalancer(LoadBalancingStrategy strategy) : strategy_(strategy) {}

  LoadBalancingStrategy strategy() const { return strategy_; }
  uint64_t counter() const { return counter_.load(std::memory_order_relaxed); }

  // Reads without the locks, for a caller that knows no coroutine holds them.
  size_t server_count_unlocked() const { return servers_.size(); }
  size_t stats_count_unlocked() const { return stats_.size(); }

 private:
  platform::runtime::AsyncRwLock servers_lock_;
  std::vector<BackendServer> servers_;
  platform::runtime::AsyncRwLock stats_lock_;
  std::unordered_map<std::string, std::shared_ptr<ServerStats>> stats_;
  std::atomic<uint64_t> counter_{0};
  LoadBalancingStrategy strategy_;
};

}  // namespace zolk::gateway
