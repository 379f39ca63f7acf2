// The queue manager: the registry of named queues over one backend, with a connection pool
// for the server-based backends; and the queue module, which builds a manager from settings.
//
// A name's queue is created on its first create_queue and the same object is handed out for
// every later one until delete_queue. Names are exact byte strings, the empty one included.
// create_queue and delete_queue hold the registry's lock exclusively for their whole work,
// network included, so a slow server holds up the manager's other registry operations; lock
// order is the registry's lock, then the pool's. Nothing is logged.
//
// In a child forked since it was made, a RabbitMQ or Redis manager is its parent's: every call
// fails at once with the backend's error ("... the Redis queue manager was opened by the parent
// process before fork(); a forked child must open its own"), before the registry's lock, which
// the fork may have copied held by a create_queue still connecting in the parent. An in-process
// manager goes on with its copy there, as in-process queues do.
// Covered by tests/native/queue/manager_test.cpp and tests/python/test_queue.py.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/async_rwlock.h"
#include "platform/runtime/fork_generation.h"
#include "queue/contracts.h"
#include "queue/pool.h"
#include "queue/settings.h"

namespace zolk::queue {

class QueueManager {
 public:
  // Keeps the settings; for RabbitMQ and Redis also makes the pool (limit 10, whatever
  // max_connections says). Connects nothing.
  explicit QueueManager(QueueConfig config);
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;

  // The registered queue of that name, or a new one built for the configured backend. Kafka
  // fails with a Config error; a backend's failure leaves the registry unchanged.
  Task<Result<std::shared_ptr<Queue>>> create_queue(std::string name);
  // The registered queue, or null.
  Task<Result<std::shared_ptr<Queue>>> get_queue(std::string name);
  // The registered names, in the registry's (unspecified) order.
  Task<Result<std::vector<std::string>>> list_queues();
  // Unregisters the queue and destroys it in the backend; an unknown name succeeds. The
  // entry stays removed when the backend fails.
  Task<Status> delete_queue(std::string name);

  const QueueConfig& config() const { return config_; }
  // Present for RabbitMQ and Redis only.
  const std::shared_ptr<QueueConnectionPool>& pool() const { return pool_; }

 private:
  Task<Result<std::shared_ptr<Queue>>> create_backend_queue(const std::string& name);
  // The failure of every call in a child forked since the manager was made, for a backend
  // whose connections it holds; success otherwise.
  Status opened_in_this_process() const;

  QueueConfig config_;
  const backends::Backend& backend_;
  platform::runtime::AsyncRwLock lock_;
  std::unordered_map<std::string, std::shared_ptr<Queue>> queues_;
  std::shared_ptr<QueueConnectionPool> pool_;
  platform::runtime::ForkStamp made_;
};

// The queue subsystem's entry point: one manager, kept for the module's life.
class QueueModule {
 public:
  // Builds the manager from the settings; cannot fail, connects nothing.
  static Result<QueueModule> create(QueueConfig config);
  // The fixed settings of a module made from Python: the defaults, with a producer timeout
  // of 30000 ms.
  static QueueConfig python_settings();

  const std::shared_ptr<QueueManager>& manager() const { return manager_; }

 private:
  explicit QueueModule(std::shared_ptr<QueueManager> manager) : manager_(std::move(manager)) {}
  std::shared_ptr<QueueManager> manager_;
};

}  // namespace zolk::queue
