// The in-process queue's delivery and settling, and its producer and consumer.
// Covered by tests/native/queue/queue_contract_test.cpp and memory_queue_test.cpp.
#include "queue/backends/memory_endpoints.h"

#include <limits>

namespace zolk::queue::backends {

namespace {

// A payload buffer larger than this is not kept in a settled slot.
constexpr size_t kKeptPayloadCapacity = 64 * 1024;

}  // namespace

InFlightSlot* MemoryQueueState::find_slot(ConsumerKey& key) {
  if (key.slot && key.generation == generation) return key.slot;
  auto entry = in_flight.find(key.id);
  if (entry == in_flight.end()) return nullptr;
  key.slot = &entry->second;
  key.generation = generation;
  return key.slot;
}

InFlightSlot& MemoryQueueState::slot_for(ConsumerKey& key) {
  if (InFlightSlot* slot = find_slot(key)) return *slot;
  key.slot = &in_flight.try_emplace(key.id).first->second;
  key.generation = generation;
  return *key.slot;
}

// Built in the result the consumer returns: every move of a message on its way out costs a
// move of each of its fields.
Result<std::optional<QueueMessage>> MemoryQueueState::take_for(ConsumerKey& key) {
  Result<std::optional<QueueMessage>> out(std::nullopt);
  std::optional<QueueMessage>& taken = out.value();
  std::lock_guard lock(mu);
  InFlightSlot* slot = find_slot(key);
  if (slot && slot->held) {
    // Redelivery: handed out once more and no longer listed.
    slot->held = false;
    taken.emplace(std::move(slot->message));
    return out;
  }
  if (messages.empty()) return out;
  taken.emplace(std::move(messages.front()));
  messages.pop_front();
  InFlightSlot& kept = slot ? *slot : slot_for(key);
  kept.message = *taken;
  kept.held = true;
  return out;
}

// The consumer's slot if it holds the message `message_id`, now no longer held.
InFlightSlot* MemoryQueueState::settle(ConsumerKey& key, std::string_view message_id) {
  InFlightSlot* slot = find_slot(key);
  if (!slot || !slot->held || slot->message.id != message_id) return nullptr;
  slot->held = false;
  return slot;
}

void MemoryQueueState::ack(ConsumerKey& key, std::string_view message_id) {
  std::lock_guard lock(mu);
  InFlightSlot* slot = settle(key, message_id);
  if (slot && slot->message.payload.capacity() > kKeptPayloadCapacity) slot->message = QueueMessage();
}

void MemoryQueueState::nack(ConsumerKey& key, std::string_view message_id) {
  std::lock_guard lock(mu);
  InFlightSlot* slot = settle(key, message_id);
  if (!slot) return;
  QueueMessage again = std::move(slot->message);
  // Saturating: a count that wrapped to 0 would read as a message never retried.
  if (again.retry_count < std::numeric_limits<uint32_t>::max()) ++again.retry_count;
  messages.push_back(std::move(again));
}

// A batch hands a message out twice in a row (taken, then its redelivery): it goes back once.
void MemoryQueueState::give_back(ConsumerKey& key, std::vector<QueueMessage> taken) {
  std::lock_guard lock(mu);
  InFlightSlot* slot = find_slot(key);
  bool put_one = false;
  for (auto m = taken.rbegin(); m != taken.rend(); ++m) {
    if (slot && slot->held && slot->message == *m) slot->held = false;
    if (put_one && messages.front() == *m) continue;
    messages.push_front(std::move(*m));
    put_one = true;
  }
}

void MemoryQueueState::clear() {
  std::lock_guard lock(mu);
  messages.clear();
  in_flight.clear();
  ++generation;
}

Task<Status> MemoryQueueProducer::send(QueueMessage message) const {
  {
    std::lock_guard lock(state_->mu);
    state_->messages.push_back(std::move(message));
  }
  co_return Status{};
}

Task<Status> MemoryQueueProducer::send_batch(std::vector<QueueMessage> messages) const {
  {
    std::lock_guard lock(state_->mu);
    for (QueueMessage& m : messages) state_->messages.push_back(std::move(m));
  }
  co_return Status{};
}

Task<Result<std::optional<QueueMessage>>> MemoryQueueConsumer::receive() const {
  if (paused()) co_return std::optional<QueueMessage>();
  co_return state_->take_for(key_);
}

Task<Status> MemoryQueueConsumer::ack(std::string_view message_id) const {
  state_->ack(key_, message_id);
  co_return Status{};
}

Task<Status> MemoryQueueConsumer::nack(std::string_view message_id) const {
  state_->nack(key_, message_id);
  co_return Status{};
}

void MemoryQueueConsumer::give_back(std::vector<QueueMessage> taken) const { state_->give_back(key_, std::move(taken)); }

}  // namespace zolk::queue::backends
