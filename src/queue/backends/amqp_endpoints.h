// The AMQP queue's producer and consumer, both over the queue's one channel, for amqp.cpp and
// amqp_endpoints.cpp only; callers reach them through the contracts.
//
// The producer publishes each message's JSON form to the default exchange under the queue's
// name, persistent. The consumer hands out deliveries in order of arrival and remembers each
// one's delivery tag under the message id until it is settled through the same consumer
// object: ack sends basic.ack, nack basic.nack with requeue, so the broker delivers the
// message again unchanged. Settling an id this consumer does not hold logs a warning and
// succeeds. A settle takes its tag off the list before it sends: one that fails to send puts
// it back; one given up (interrupted, or out of time) leaves it off, its method being on its
// way. A receive that gives up takes no delivery. In a child forked since the connection was
// opened, receive, ack and nack fail at once with the connection's error, and give_back does
// nothing, before any lock or permit: the deliveries are the parent's. Log target:
// zolk::queue::backends::rabbitmq_backend.
// Covered by tests/native/queue/queue_contract_test.cpp, amqp_queue_test.cpp,
// amqp_hostile_peer_test.cpp and amqp_interrupt_test.cpp.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/amqp/channel.h"
#include "platform/runtime/semaphore.h"
#include "queue/contracts.h"

namespace zolk::queue::backends {

class RabbitMQProducer final : public QueueProducer {
 public:
  RabbitMQProducer(std::string queue_name, std::shared_ptr<platform::amqp::Channel> channel)
      : queue_name_(std::move(queue_name)), channel_(std::move(channel)) {}

  // Done once the broker confirms the publish; see Channel::publish for the failures.
  Task<Status> send(QueueMessage message) const override;
  // One publish per message in order; the first failure ends the batch.
  Task<Status> send_batch(std::vector<QueueMessage> messages) const override;

 private:
  std::string queue_name_;
  std::shared_ptr<platform::amqp::Channel> channel_;
};

class RabbitMQConsumer final : public FlagPausedConsumer {
 public:
  RabbitMQConsumer(std::shared_ptr<platform::amqp::Channel> channel,
                   std::shared_ptr<platform::amqp::DeliveryStream> deliveries)
      : channel_(std::move(channel)), deliveries_(std::move(deliveries)) {}
  // Ends the subscription: deliveries not yet received, and those still arriving, go back to
  // the queue for other consumers instead of waiting unacknowledged for the channel to close.
  ~RabbitMQConsumer() override { channel_->cancel(deliveries_); }

  // Waits without limit for the next delivery; nothing when paused or once the subscription
  // ended. A body that is not a message's JSON form is rejected without requeue (dropped, or
  // dead-lettered where the queue says so) and fails the receive with Serde, saying so.
  Task<Result<std::optional<QueueMessage>>> receive() const override;
  Task<Status> ack(std::string_view message_id) const override;
  Task<Status> nack(std::string_view message_id) const override;
  // Pausing is local only: the broker keeps delivering, and the deliveries wait for a receive.

  // Back to the head of the delivery stream, each under its tag and with the message's JSON
  // form as its body, for the next receive: nothing goes to the broker.
  void give_back(std::vector<QueueMessage> taken) const override;

 private:
  enum class Settle { Ack, Nack };
  Task<Status> settle(std::string_view message_id, Settle how) const;
  // The failure of every call in a child forked since the connection was opened, checked
  // first: the tag list's lock and the receive permit may have been copied held there.
  Status opened_in_this_process() const;
  // Takes the oldest, or the newest, listed tag of the id off the list.
  std::optional<uint64_t> claim_oldest(std::string_view message_id) const;
  std::optional<uint64_t> claim_newest(std::string_view message_id) const;
  Task<Error> reject_undecodable(uint64_t delivery_tag, Error why) const;

  std::shared_ptr<platform::amqp::Channel> channel_;
  std::shared_ptr<platform::amqp::DeliveryStream> deliveries_;
  mutable platform::runtime::AsyncSemaphore one_at_a_time_{1};  // one receive waits at a time
  mutable std::mutex tags_mu_;  // never held across an await
  // Received, and not claimed by a settle: tag -> message id. In tag order, the order of
  // delivery, so that a settle of an id that repeats finds the oldest delivery under it first.
  mutable std::map<uint64_t, std::string> delivery_tags_;
};

}  // namespace zolk::queue::backends
