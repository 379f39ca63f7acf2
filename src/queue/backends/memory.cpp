// The in-process queue's own operations and its backend entry. Covered by
// tests/native/queue/queue_contract_test.cpp and memory_queue_test.cpp.
#include "queue/backends/memory.h"

#include <algorithm>
#include <limits>

#include "queue/backends/memory_endpoints.h"

namespace zolk::queue::backends {

// Each queue gets fresh state of its own, which its producers and consumers share through
// shared_ptr; two queues of one name share nothing.
MemoryQueue::MemoryQueue(std::string name) : name_(std::move(name)), state_(std::make_shared<MemoryQueueState>()) {}

Task<Result<std::unique_ptr<QueueProducer>>> MemoryQueue::create_producer() const {
  co_return std::unique_ptr<QueueProducer>(std::make_unique<MemoryQueueProducer>(state_));
}

Task<Result<std::unique_ptr<QueueConsumer>>> MemoryQueue::create_consumer(std::string_view consumer_id) const {
  co_return std::unique_ptr<QueueConsumer>(std::make_unique<MemoryQueueConsumer>(std::string(consumer_id), state_));
}

Task<Result<QueueStats>> MemoryQueue::get_stats() const {
  QueueStats stats;
  stats.queue_name = name_;
  // Fixed at 1, whatever number of producers exists.
  stats.producer_count = 1;  // producers are not counted
  {
    std::lock_guard lock(state_->mu);
    stats.message_count = state_->messages.size();
    // Taken from the size of in_flight, clamped to the uint32_t maximum so that a larger size
    // cannot wrap.
    stats.consumer_count = static_cast<uint32_t>(
        std::min<size_t>(state_->in_flight.size(), std::numeric_limits<uint32_t>::max()));
  }
  co_return stats;
}

Task<Status> MemoryQueue::purge() const {
  // The queue object stays usable afterwards; only its shared state is emptied.
  state_->clear();
  co_return Status{};
}

// destroy is purge: there is no server-side queue to delete.
Task<Status> MemoryQueue::destroy() const { return purge(); }

namespace {

// The connection string is ignored; the pool is not kept (pooled is false), and
// holds<PlaceholderConnection> recognises this object.
Task<Result<ConnectionHandle>> open_placeholder(std::string) {
  co_return ConnectionHandle(std::make_shared<PlaceholderConnection>());
}

// The connection string is ignored, and each call builds a new queue with empty state.
Task<Result<std::shared_ptr<Queue>>> open_memory_queue(std::string name, std::string) {
  co_return std::shared_ptr<Queue>(std::make_shared<MemoryQueue>(std::move(name)));
}

}  // namespace

const Backend kMemoryBackend{
    .pooled = false,
    .open_connection = open_placeholder,
    .owns = holds<PlaceholderConnection>,
    .open_queue = open_memory_queue,
};

}  // namespace zolk::queue::backends
