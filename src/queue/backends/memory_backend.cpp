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

struct MemoryQueueState {
  std::mutex mu;
  std::deque<QueueMessage> messages;  // waiting, oldest first
  // Per consumer identifier, the message it last took and has not settled. An entry stays
  // (possibly empty) until purge, so the entries count the consumers seen.
  std::unordered_map<std::string, std::optional<QueueMessage>, TextHash, std::equal_to<>> in_flight;

  std::optional<QueueMessage> take_for(const std::string& consumer_id) {
    std::lock_guard lock(mu);
    auto entry = in_flight.find(consumer_id);
    if (entry != in_flight.end() && entry->second) {
      // Redelivery: handed out once more and no longer listed.
      std::optional<QueueMessage> again = std::move(entry->second);
      entry->second.reset();
      return again;
    }
    if (messages.empty()) return std::nullopt;
    QueueMessage next = std::move(messages.front());
    messages.pop_front();
    if (entry != in_flight.end()) entry->second = next;
    else in_flight.emplace(consumer_id, next);
    return next;
  }

  // The in-flight message of `consumer_id` if its id is `message_id`, removed from the entry.
  std::optional<QueueMessage> settle(const std::string& consumer_id, std::string_view message_id) {
    auto entry = in_flight.find(consumer_id);
    if (entry == in_flight.end() || !entry->second || entry->second->id != message_id) return std::nullopt;
    std::optional<QueueMessage> held = std::move(entry->second);
    entry->second.reset();
    return held;
  }

  void ack(const std::string& consumer_id, std::string_view message_id) {
    std::lock_guard lock(mu);
    settle(consumer_id, message_id);
  }

  void nack(const std::string& consumer_id, std::string_view message_id) {
    std::lock_guard lock(mu);
    std::optional<QueueMessage> held = settle(consumer_id, message_id);
    if (!held) return;
    // Saturating: a count that wrapped to 0 would read as a message never retried.
    if (held->retry_count < std::numeric_limits<uint32_t>::max()) ++held->retry_count;
    messages.push_back(std::move(*held));
  }

  void clear() {
    std::lock_guard lock(mu);
    messages.clear();
    in_flight.clear();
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

class MemoryQueueConsumer final : public QueueConsumer {
 public:
  MemoryQueueConsumer(std::string consumer_id, std::shared_ptr<MemoryQueueState> state)
      : consumer_id_(std::move(consumer_id)), state_(std::move(state)) {}

  // A paused consumer looks like one facing an empty queue; the state is not touched.
  Async<std::optional<QueueMessage>> receive() const override {
    if (paused_.load(std::memory_order_acquire)) co_return std::optional<QueueMessage>();
    co_return state_->take_for(consumer_id_);
  }

  Async<void> ack(std::string_view message_id) const override {
    state_->ack(consumer_id_, message_id);
    co_return Status{};
  }

  Async<void> nack(std::string_view message_id) const override {
    state_->nack(consumer_id_, message_id);
    co_return Status{};
  }

  // The flag belongs to this consumer object only; a message it holds in flight stays listed.
  Async<void> pause() const override {
    paused_.store(true, std::memory_order_release);
    co_return Status{};
  }

  Async<void> resume() const override {
    paused_.store(false, std::memory_order_release);
    co_return Status{};
  }

 private:
  std::string consumer_id_;
  std::shared_ptr<MemoryQueueState> state_;
  mutable std::atomic<bool> paused_{false};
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
