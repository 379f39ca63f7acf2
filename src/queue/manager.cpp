// The queue registry and the queue module. Covered by
// tests/native/queue/manager_test.cpp and tests/python/test_queue.py.
#include "queue/manager.h"

namespace zolk::queue {

namespace {

// The number of idle connections a manager's pool keeps.
constexpr size_t kPoolLimit = 10;

}  // namespace

QueueManager::QueueManager(QueueConfig config)
    : config_(std::move(config)), backend_(backends::backend_for(config_.backend_type)) {
  if (backend_.pooled)
    pool_ = std::make_shared<QueueConnectionPool>(config_.backend_type, config_.connection_string, kPoolLimit);
}

Task<Result<std::shared_ptr<Queue>>> QueueManager::create_queue(std::string name) {
  if (Status here = opened_in_this_process(); !here.ok()) co_return std::move(here).error();
  auto guard = co_await lock_.write();
  if (auto found = queues_.find(name); found != queues_.end()) co_return found->second;
  Result<std::shared_ptr<Queue>> made = co_await create_backend_queue(name);
  if (!made.ok()) co_return std::move(made).error();
  queues_.emplace(std::move(name), made.value());
  co_return made;
}

Task<Result<std::shared_ptr<Queue>>> QueueManager::get_queue(std::string name) {
  if (Status here = opened_in_this_process(); !here.ok()) co_return std::move(here).error();
  auto guard = co_await lock_.read();
  auto found = queues_.find(name);
  co_return found == queues_.end() ? nullptr : found->second;
}

Task<Result<std::vector<std::string>>> QueueManager::list_queues() {
  if (Status here = opened_in_this_process(); !here.ok()) co_return std::move(here).error();
  auto guard = co_await lock_.read();
  std::vector<std::string> names;
  names.reserve(queues_.size());
  for (const auto& entry : queues_) names.push_back(entry.first);
  co_return names;
}

Task<Status> QueueManager::delete_queue(std::string name) {
  if (Status here = opened_in_this_process(); !here.ok()) co_return here;
  auto guard = co_await lock_.write();
  auto found = queues_.find(name);
  if (found == queues_.end()) co_return Status{};
  std::shared_ptr<Queue> removed = std::move(found->second);
  queues_.erase(found);
  co_return co_await removed->destroy();
}

// For a pooled backend, the pooled connection only proves the server reachable; the queue
// opens its own. The connection goes back to the pool once the queue is built, unless it is
// of another kind, and is dropped when the build fails.
Task<Result<std::shared_ptr<Queue>>> QueueManager::create_backend_queue(const std::string& name) {
  if (!pool_) co_return co_await backend_.open_queue(name, config_.connection_string);
  Result<ConnectionHandle> connection = co_await pool_->get_connection();
  if (!connection.ok()) co_return std::move(connection).error();
  Result<std::shared_ptr<Queue>> queue = co_await backend_.open_queue(name, config_.connection_string);
  if (!queue.ok()) co_return std::move(queue).error();
  if (backend_.owns(*connection.value())) co_await pool_->return_connection(std::move(connection).value());
  co_return std::move(queue);
}

Status QueueManager::opened_in_this_process() const {
  if (!made_.forked_since() || !backend_.opened_by_parent) return Status{};
  return backend_.opened_by_parent("queue manager");
}

Result<QueueModule> QueueModule::create(QueueConfig config) {
  return QueueModule(std::make_shared<QueueManager>(std::move(config)));
}

QueueConfig QueueModule::python_settings() {
  QueueConfig settings;
  settings.producer_timeout_ms = 30000;
  return settings;
}

}  // namespace zolk::queue
