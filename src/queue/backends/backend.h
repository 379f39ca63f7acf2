// What the queue manager and its connection pool need of a backend, and the one place that
// picks the backend for a backend type (backend.cpp). Each backend's header declares its
// descriptor; this header includes none of them, so the pool and the manager depend on the
// backends only through backend.cpp, and no backend depends on the pool.
// Covered by tests/native/queue/manager_test.cpp and the backends' own tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/task.h"
#include "queue/contracts.h"
#include "queue/settings.h"

namespace zolk::queue {

// A pooled connection, type-erased: the taker tests the concrete kind with
// std::dynamic_pointer_cast. It lives as long as any handle to it does.
class PooledConnection {
 public:
  virtual ~PooledConnection() = default;
};
using ConnectionHandle = std::shared_ptr<PooledConnection>;

// What a Memory pool hands out: no server is involved.
class PlaceholderConnection final : public PooledConnection {};

namespace backends {

struct Backend {
  // Whether the manager keeps a connection pool for it.
  bool pooled;
  // Opens one connection for the pool; the backend's own failure when it cannot.
  Task<Result<ConnectionHandle>> (*open_connection)(std::string connection_string);
  // Whether a pooled connection is of the kind open_connection makes; the manager gives back
  // to the pool only those.
  bool (*owns)(const PooledConnection& connection);
  // Builds the queue of a name over the server at `connection_string`.
  Task<Result<std::shared_ptr<Queue>>> (*open_queue)(std::string name, std::string connection_string);
  // The failure every call on an object of this backend's (`what`: "queue manager") meets in
  // a child forked since the object was made, its connections being the parent's. Null for a
  // backend that holds nothing of the kind: its objects go on in a child as in-process ones do.
  Error (*opened_by_parent)(std::string_view what) = nullptr;
};

// Whether a pooled connection is of the concrete kind `Kind`: a backend's `owns`.
template <class Kind>
bool holds(const PooledConnection& connection) {
  return dynamic_cast<const Kind*>(&connection) != nullptr;
}

// The backend of a backend type. Kafka's fails every opening with the Config error
// kKafkaDisabled: it is not built in.
const Backend& backend_for(QueueBackendType type);

}  // namespace backends
}  // namespace zolk::queue
