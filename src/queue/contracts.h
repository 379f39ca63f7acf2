// The three contracts every queue backend implements: the queue itself, a producer that
// sends to it and a consumer that receives and settles. Every operation is a coroutine
// completing with a Result; failures are values, never exceptions.
//
// Sharing: a Queue is held by std::shared_ptr and used from many threads and tasks at once.
// A producer or consumer belongs to whoever asked the queue for it, but its operations are
// const and may still run concurrently from several tasks; each backend guards its own state.
// Borrowed arguments (string_view, const&) must outlive the awaited operation.
// Covered by tests/native/queue/contracts_test.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/task.h"
#include "queue/message.h"

namespace zolk::queue {

class QueueProducer {
 public:
  virtual ~QueueProducer() = default;

  // Adds one message to the queue.
  virtual Task<Status> send(QueueMessage message) const = 0;
  // Adds the messages in list order.
  virtual Task<Status> send_batch(std::vector<QueueMessage> messages) const = 0;
  // Sends a copy of each message in turn; the first failure ends it, the messages before it
  // stay sent and those after it are not tried.
  virtual Task<Status> send_multi(const std::vector<QueueMessage>& messages) const;
};

class QueueConsumer {
 public:
  virtual ~QueueConsumer() = default;

  // The next message, or nothing when none is available within the backend's wait or the
  // consumer is paused.
  virtual Task<Result<std::optional<QueueMessage>>> receive() const = 0;
  // The positive and negative answers for a message handed out by receive, named by its id.
  virtual Task<Status> ack(std::string_view message_id) const = 0;
  virtual Task<Status> nack(std::string_view message_id) const = 0;
  // Stop and restart handing out messages to this consumer.
  virtual Task<Status> pause() const = 0;
  virtual Task<Status> resume() const = 0;

  // `count` receives one after another; exactly `count` entries, the empty ones included.
  // The first failure ends it with that failure, and so does the batch being cut short
  // (interrupted, or past a time limit around it): either way the messages it took are given
  // back (give_back), since its caller never gets them.
  virtual Task<Result<std::vector<std::optional<QueueMessage>>>> receive_multi(size_t count) const;
  // Puts messages this consumer's receives handed out, and nobody was given, back where the
  // next receive finds them first, in their order, settling nothing: for a batch ended early.
  // Returns at once; what a server must still be told is finished by the backend's client.
  virtual void give_back(std::vector<QueueMessage> taken) const = 0;
  // Acknowledges each id in turn; the first failure ends it.
  virtual Task<Status> ack_multi(const std::vector<std::string>& message_ids) const;
};

// A consumer whose pause is a flag: a paused one answers every receive with nothing, as if
// the queue were empty, and touches neither the queue nor its messages in flight.
class FlagPausedConsumer : public QueueConsumer {
 public:
  Task<Status> pause() const override {
    paused_.store(true, std::memory_order_release);
    co_return Status{};
  }
  Task<Status> resume() const override {
    paused_.store(false, std::memory_order_release);
    co_return Status{};
  }

 protected:
  bool paused() const { return paused_.load(std::memory_order_acquire); }

 private:
  mutable std::atomic<bool> paused_{false};
};

class Queue {
 public:
  virtual ~Queue() = default;

  virtual Task<Result<std::unique_ptr<QueueProducer>>> create_producer() const = 0;
  // What the identifier means is the backend's business (a key, a subscription, nothing).
  virtual Task<Result<std::unique_ptr<QueueConsumer>>> create_consumer(std::string_view consumer_id) const = 0;
  virtual Task<Result<QueueStats>> get_stats() const = 0;
  // Removes every waiting message; the queue stays usable.
  virtual Task<Status> purge() const = 0;
  // Removes the queue from its backend.
  virtual Task<Status> destroy() const = 0;
};

}  // namespace zolk::queue
