// The in-process queue: messages in memory only, first in first out, lost with the queue.
//
// Delivery rules. A receive takes the oldest waiting message and keeps a copy as the
// consumer identifier's in-flight message. That identifier's next receive hands the
// in-flight copy out once more instead of a new message and then forgets it, unless it was
// settled in between: ack drops it, nack puts it behind every waiting message with its
// retry_count one higher. Consumers made with the same identifier share the in-flight
// message. No operation fails; settling an id the consumer does not hold changes nothing.
// The producer and consumer are in memory_endpoints.{h,cpp}.
// Covered by tests/native/queue/queue_contract_test.cpp and memory_queue_test.cpp.
#pragma once

#include <memory>
#include <string>

#include "queue/backends/backend.h"
#include "queue/contracts.h"

namespace zolk::queue::backends {

struct MemoryQueueState;

class MemoryQueue final : public Queue {
 public:
  explicit MemoryQueue(std::string name);

  Task<Result<std::unique_ptr<QueueProducer>>> create_producer() const override;
  Task<Result<std::unique_ptr<QueueConsumer>>> create_consumer(std::string_view consumer_id) const override;
  // message_count: waiting messages (in-flight copies not counted); consumer_count: the
  // identifiers that took a message since the last purge; producer_count: always 1.
  Task<Result<QueueStats>> get_stats() const override;
  // Drops the waiting and the in-flight messages alike.
  Task<Status> purge() const override;
  // The same as purge: the queue object and its endpoints stay usable.
  Task<Status> destroy() const override;

 private:
  std::string name_;
  std::shared_ptr<MemoryQueueState> state_;  // shared with every producer and consumer
};

// No server and no pool: a queue per name, and placeholders for a pool that asks.
extern const Backend kMemoryBackend;

}  // namespace zolk::queue::backends
