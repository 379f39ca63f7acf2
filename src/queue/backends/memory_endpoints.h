// The in-process queue's shared state and its producer and consumer, for memory.cpp and
// memory_endpoints.cpp only; callers reach them through the contracts.
//
// Locking: one mutex guards a queue's whole state and every operation holds it for its
// whole body, so each is atomic with respect to the others (a batch lands contiguously, two
// consumers never take the same message). The body never suspends: the lock is taken and
// released between two awaits, never across one, so a plain mutex serves where an
// asynchronous lock would only add a trip through the executor per call.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/string_hash.h"
#include "queue/contracts.h"

namespace zolk::queue::backends {

// One consumer identifier's in-flight message. A settled slot keeps the message's storage
// (its id and payload buffers) for the identifier's next receive to copy into, so a steady
// receive-and-acknowledge loop allocates nothing for its copies.
struct InFlightSlot {
  QueueMessage message;
  bool held = false;
};

// A consumer's identifier and the slot it last found under it. Slots stay where they are
// until purge removes them all and starts a new generation, so a remembered slot of the
// current generation saves the hash lookup. Read and written under the state's mutex only.
struct ConsumerKey {
  std::string id;
  InFlightSlot* slot = nullptr;
  uint64_t generation = 0;
};

struct MemoryQueueState {
  std::mutex mu;
  std::deque<QueueMessage> messages;  // waiting, oldest first
  // Per consumer identifier, the message it last took and has not settled. An entry stays
  // (possibly empty) until purge, so the entries count the consumers seen.
  platform::StringMap<InFlightSlot> in_flight;
  uint64_t generation = 1;  // advanced by every purge

  // Redelivers the consumer's unsettled message, else takes the oldest waiting one.
  Result<std::optional<QueueMessage>> take_for(ConsumerKey& key);
  void ack(ConsumerKey& key, std::string_view message_id);
  void nack(ConsumerKey& key, std::string_view message_id);
  // Ahead of every waiting message, in their order, and no longer the consumer's in flight.
  void give_back(ConsumerKey& key, std::vector<QueueMessage> taken);
  void clear();

 private:
  InFlightSlot* find_slot(ConsumerKey& key);
  InFlightSlot& slot_for(ConsumerKey& key);
  InFlightSlot* settle(ConsumerKey& key, std::string_view message_id);
};

class MemoryQueueProducer final : public QueueProducer {
 public:
  explicit MemoryQueueProducer(std::shared_ptr<MemoryQueueState> state) : state_(std::move(state)) {}

  Task<Status> send(QueueMessage message) const override;
  Task<Status> send_batch(std::vector<QueueMessage> messages) const override;

 private:
  std::shared_ptr<MemoryQueueState> state_;
};

class MemoryQueueConsumer final : public FlagPausedConsumer {
 public:
  MemoryQueueConsumer(std::string consumer_id, std::shared_ptr<MemoryQueueState> state)
      : key_{std::move(consumer_id)}, state_(std::move(state)) {}

  // A paused consumer looks like one facing an empty queue; the state is not touched.
  Task<Result<std::optional<QueueMessage>>> receive() const override;
  Task<Status> ack(std::string_view message_id) const override;
  Task<Status> nack(std::string_view message_id) const override;
  void give_back(std::vector<QueueMessage> taken) const override;

 private:
  mutable ConsumerKey key_;  // guarded by the state's mutex
  std::shared_ptr<MemoryQueueState> state_;
};

}  // namespace zolk::queue::backends
