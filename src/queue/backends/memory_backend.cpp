// The in-process queue's state and its producer and consumer.
//
// Locking: one mutex guards a queue's whole state and every operation holds it for its
// whole body, so each is atomic with respect to the others (a batch lands contiguously, two
// consumers never take the same message). The body never suspends: the lock is taken and
// released between two awaits, never across one, so a plain mutex serves where an
// asynchronous lock would only add a trip through the executor per call.
// Covered by tests/native/queue/memory_backend_test.cpp.
#include "queue/backends/memory_backend.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace zolk::queue::backends {

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// One consumer identifier's in-flight message. A settled slot keeps the message's storage
// (its id and payload buffers) for the identifier's next receive to copy into, so a steady
// receive-and-acknowledge loop allocates nothing for its copies.
struct InFlightSlot {
  QueueMessage message;
  bool held = false;
};

// A payload buffer larger than this is not kept in a settled slot.
constexpr size_t kKeptPayloadCapacity = 64 * 1024;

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
  std::unordered_map<std::string, InFlightSlot, TextHash, std::equal_to<>> in_flight;
  uint64_t generation = 1;  // advanced by every purge

  InFlightSlot* find_slot(ConsumerKey& key) {
    if (key.slot && key.generation == generation) return key.slot;
    auto entry = in_flight.find(key.id);
    if (entry == in_flight.end()) return nullptr;
    key.slot = &entry->second;
    key.generation = generation;
    return key.slot;
  }

  InFlightSlot& slot_for(ConsumerKey& key) {
    if (InFlightSlot* slot = find_slot(key)) return *slot;
    key.slot = &in_flight.try_emplace(key.id).first->second;
    key.generation = generation;
    return *key.slot;
  }

  std::optional<QueueMessage> take_for(ConsumerKey& key) {
    std::lock_guard lock(mu);
    InFlightSlot* slot = find_slot(key);
    if (slot && slot->held) {
      // Redelivery: handed out once more and no longer listed.
      slot->held = false;
      return std::move(slot->message);
    }
    if (messages.empty()) return std::nullopt;
    QueueMessage next = std::move(messages.front());
    messages.pop_front();
    InFlightSlot& kept = slot ? *slot : slot_for(key);
    kept.message = next;
    kept.held = true;
    return next;
  }

  // The consumer's slot if it holds the message `message_id`, now no longer held.
  InFlightSlot* settle(ConsumerKey& key, std::string_view message_id) {
    InFlightSlot* slot = find_slot(key);
    if (!slot || !slot->held || slot->message.id != message_id) return nullptr;
    slot->held = false;
    return slot;
  }

  void ack(ConsumerKey& key, std::string_view message_id) {
    std::lock_guard lock(mu);
    InFlightSlot* slot = settle(key, message_id);
    if (slot && slot->message.payload.capacity() > kKeptPayloadCapacity) slot->message = QueueMessage();
  }

  void nack(ConsumerKey& key, std::string_view message_id) {
    std::lock_guard lock(mu);
    InFlightSlot* slot = settle(key, message_id);
    if (!slot) return;
    QueueMessage again = std::move(slot->message);
    // Saturating: a count that wrapped to 0 would read as a message never retried.
    if (again.retry_count < std::numeric_limits<uint32_t>::max()) ++again.retry_count;
    messages.push_back(std::move(again));
  }

  void clear() {
    std::lock_guard lock(mu);
    messages.clear();
    in_flight.clear();
    ++generation;
  }
};

namespace {

class MemoryQueueProducer final : public QueueProducer {
 public:
  explicit MemoryQueueProducer(std::shared_ptr<MemoryQueueState> state) : state_(std::move(state)) {}

  Async<void> send(QueueMessage message) const override {
    {
      std::lock_guard lock(state_->mu);
      state_->messages.push_back(std::move(message));
    }
    co_return Status{};
  }

  Async<void> send_batch(std::vector<QueueMessage> messages) const override {
    {
      std::lock_guard lock(state_->mu);
      for (QueueMessage& m : messages) state_->messages.push_back(std::move(m));
    }
    co_return Status{};
  }

 private:
  std::shared_ptr<MemoryQueueState> state_;
};

class MemoryQueueConsumer final : public FlagPausedConsumer {
 public:
  MemoryQueueConsumer(std::string consumer_id, std::shared_ptr<MemoryQueueState> state)
      : key_{std::move(consumer_id)}, state_(std::move(state)) {}

  // A paused consumer looks like one facing an empty queue; the state is not touched.
  Async<std::optional<QueueMessage>> receive() const override {
    if (paused()) co_return std::optional<QueueMessage>();
    co_return state_->take_for(key_);
  }

  Async<void> ack(std::string_view message_id) const override {
    state_->ack(key_, message_id);
    co_return Status{};
  }

  Async<void> nack(std::string_view message_id) const override {
    state_->nack(key_, message_id);
    co_return Status{};
  }

 private:
  mutable ConsumerKey key_;  // guarded by the state's mutex
  std::shared_ptr<MemoryQueueState> state_;
};

}  // namespace

MemoryQueue::MemoryQueue(std::string name) : name_(std::move(name)), state_(std::make_shared<MemoryQueueState>()) {}

Async<std::unique_ptr<QueueProducer>> MemoryQueue::create_producer() const {
  co_return std::unique_ptr<QueueProducer>(std::make_unique<MemoryQueueProducer>(state_));
}

Async<std::unique_ptr<QueueConsumer>> MemoryQueue::create_consumer(std::string_view consumer_id) const {
  co_return std::unique_ptr<QueueConsumer>(std::make_unique<MemoryQueueConsumer>(std::string(consumer_id), state_));
}

Async<QueueStats> MemoryQueue::get_stats() const {
  QueueStats stats;
  stats.queue_name = name_;
  stats.producer_count = 1;  // producers are not counted
  {
    std::lock_guard lock(state_->mu);
    stats.message_count = state_->messages.size();
    stats.consumer_count = static_cast<uint32_t>(
        std::min<size_t>(state_->in_flight.size(), std::numeric_limits<uint32_t>::max()));
  }
  co_return stats;
}

Async<void> MemoryQueue::purge() const {
  state_->clear();
  co_return Status{};
}

Async<void> MemoryQueue::destroy() const { return purge(); }

}  // namespace zolk::queue::backends
