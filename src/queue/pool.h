// The connection pool of the server-based queue backends: idle connections to one server,
// for one backend type and one connection string, handed out again last in, first out.
//
// The pool counts only the connections it keeps: those handed out are not tracked, so
// `max_connections` bounds how many idle ones are retained, not how many are open. A
// connection taken from an empty pool is opened while the pool's lock is held, so one pool
// opens at most one connection at a time. Nothing is logged. In a child forked since it was
// made, a Redis or RabbitMQ pool is its parent's: get_connection fails at once with the
// backend's error, before the lock the fork may have copied held, and return_connection drops
// the handle.
// Covered by tests/native/queue/manager_test.cpp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/async_rwlock.h"
#include "platform/runtime/fork_generation.h"
#include "queue/backends/backend.h"
#include "queue/settings.h"

namespace zolk::queue {

class QueueConnectionPool {
 public:
  // Opens connections of the backend of `backend_type` (backends/backend.h).
  QueueConnectionPool(QueueBackendType backend_type, std::string connection_string, size_t max_connections);

  // The most recently returned idle connection, or a new one. Fails with Other "Connection
  // pool exhausted" when nothing is idle and the limit is 0, or with the opening's failure
  // unchanged; a failure leaves the pool as it was.
  Task<Result<ConnectionHandle>> get_connection();

  // Keeps the connection while fewer than `max_connections` are idle, else drops the handle.
  // Nothing about the connection is examined.
  Task<void> return_connection(ConnectionHandle connection);

 private:
  const backends::Backend& backend_;
  std::string connection_string_;
  size_t max_connections_;
  platform::runtime::AsyncRwLock lock_;  // taken exclusively by both operations
  std::vector<ConnectionHandle> idle_;  // the most recently returned last
  platform::runtime::ForkStamp made_;
};

}  // namespace zolk::queue
