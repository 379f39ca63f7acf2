// Taking, opening and returning pooled connections. Covered by
// tests/native/queue/manager_test.cpp.
#include "queue/pool.h"

namespace zolk::queue {

QueueConnectionPool::QueueConnectionPool(QueueBackendType backend_type, std::string connection_string,
                                         size_t max_connections)
    : backend_(backends::backend_for(backend_type)), connection_string_(std::move(connection_string)),
      max_connections_(max_connections) {}

Task<Result<ConnectionHandle>> QueueConnectionPool::get_connection() {
  // In a child forked since construction, a backend with an opened_by_parent hook fails here with
  // the hook's error, before the lock, which the fork may have copied held.
  if (made_.forked_since() && backend_.opened_by_parent) co_return backend_.opened_by_parent("queue connection pool");
  auto guard = co_await lock_.write();
  if (!idle_.empty()) {
    // Last in, first out: the handle returned most recently is handed out again.
    ConnectionHandle last = std::move(idle_.back());
    idle_.pop_back();
    co_return last;
  }
  if (max_connections_ == 0) co_return Error::other("Connection pool exhausted");
  // Opened under the lock, and not listed: only return_connection lists connections.
  co_return co_await backend_.open_connection(connection_string_);
}

Task<void> QueueConnectionPool::return_connection(ConnectionHandle connection) {
  if (made_.forked_since() && backend_.opened_by_parent) co_return;
  auto guard = co_await lock_.write();
  // With max_connections handles already idle, this one is not kept and is dropped when the
  // coroutine's frame ends.
  if (idle_.size() < max_connections_) idle_.push_back(std::move(connection));
}

}  // namespace zolk::queue
