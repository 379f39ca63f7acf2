// Publishing, receiving and settling over the AMQP queue's channel. Covered by
// tests/native/queue/queue_contract_test.cpp, amqp_queue_test.cpp, amqp_hostile_peer_test.cpp
// and amqp_interrupt_test.cpp.
#include "queue/backends/amqp_endpoints.h"

#include <fmt/format.h>

#include <iterator>

#include "platform/log_facade.h"
#include "queue/backends/amqp.h"

namespace zolk::queue::backends {

namespace {

constexpr std::string_view kLogTarget = "zolk::queue::backends::rabbitmq_backend";

void log(platform::LogLevel level, fmt::string_view format, std::string_view message_id) {
  if (platform::log_enabled(level)) platform::log_event(level, kLogTarget, fmt::format(fmt::runtime(format), message_id));
}

// A delivery a receive has taken from its stream: back to the head of the stream when the
// receive leaves without having kept it.
class TakenDelivery {
 public:
  TakenDelivery(platform::amqp::DeliveryStream& stream, platform::amqp::Delivery& delivery)
      : stream_(stream), delivery_(delivery) {}
  ~TakenDelivery() {
    if (!kept_) stream_.put_back(std::move(delivery_));
  }
  TakenDelivery(const TakenDelivery&) = delete;
  TakenDelivery& operator=(const TakenDelivery&) = delete;
  void keep() { kept_ = true; }

 private:
  platform::amqp::DeliveryStream& stream_;
  platform::amqp::Delivery& delivery_;
  bool kept_ = false;
};

}  // namespace

Task<Status> RabbitMQProducer::send(QueueMessage message) const {
  Result<std::string> body = to_json(message);
  if (!body.ok()) co_return std::move(body).error();
  Status published = co_await channel_->publish(queue_name_, std::move(body).value());
  if (!published.ok()) co_return rabbitmq_error(published.error());
  co_return Status{};
}

Task<Status> RabbitMQProducer::send_batch(std::vector<QueueMessage> messages) const {
  for (QueueMessage& message : messages) {
    Status sent = co_await send(std::move(message));
    if (!sent.ok()) co_return sent;
  }
  co_return Status{};
}

// Once the stream has handed a delivery over, this receive keeps it: nothing is awaited
// before its tag is recorded with the message returned, so no cancellation can come between
// (a receive that gave up before the hand-over took nothing: the stream put the delivery back
// at its head). An undecodable delivery is rejected instead; should anything throw before
// either, the delivery goes back to the head of the stream for the next receive.
Task<Result<std::optional<QueueMessage>>> RabbitMQConsumer::receive() const {
  // Only the parent's thread feeds the stream of a forked child's copy.
  if (Status here = opened_in_this_process(); !here.ok()) co_return std::move(here).error();
  if (paused()) co_return std::optional<QueueMessage>();
  auto receiving = co_await one_at_a_time_.acquire();
  Result<std::optional<platform::amqp::Delivery>> next = co_await deliveries_->next();
  if (!next.ok()) co_return Error::other("Consumer error: " + next.error().text());
  if (!next.value()) co_return std::optional<QueueMessage>();
  platform::amqp::Delivery& delivery = *next.value();
  TakenDelivery taken(*deliveries_, delivery);
  Result<QueueMessage> message = message_from_json(delivery.body);
  if (!message.ok()) {
    taken.keep();  // the reject is on its way as soon as it is awaited
    co_return co_await reject_undecodable(delivery.delivery_tag, std::move(message).error());
  }
  {
    std::lock_guard lock(tags_mu_);
    delivery_tags_[delivery.delivery_tag] = message->id;
  }
  taken.keep();
  co_return std::optional<QueueMessage>(std::move(message).value());
}

// The broker drops the message, or dead-letters it where the queue says so: requeued, it
// would fail every consumer's receive again, for ever.
Task<Error> RabbitMQConsumer::reject_undecodable(uint64_t delivery_tag, Error why) const {
  Status rejected = co_await channel_->reject(delivery_tag);
  std::string outcome =
      rejected.ok() ? "; the message was rejected" : "; rejecting the message failed: " + rejected.error().text();
  co_return Error::serde(why.text() + outcome);
}

Status RabbitMQConsumer::opened_in_this_process() const {
  Status here = channel_->connection()->opened_in_this_process();
  if (!here.ok()) return rabbitmq_error(here.error());
  return here;
}

Task<Status> RabbitMQConsumer::ack(std::string_view message_id) const { return settle(message_id, Settle::Ack); }

Task<Status> RabbitMQConsumer::nack(std::string_view message_id) const { return settle(message_id, Settle::Nack); }

std::optional<uint64_t> RabbitMQConsumer::claim_oldest(std::string_view message_id) const {
  std::lock_guard lock(tags_mu_);
  for (auto it = delivery_tags_.begin(); it != delivery_tags_.end(); ++it) {
    if (it->second != message_id) continue;
    uint64_t tag = it->first;
    delivery_tags_.erase(it);
    return tag;
  }
  return std::nullopt;
}

std::optional<uint64_t> RabbitMQConsumer::claim_newest(std::string_view message_id) const {
  std::lock_guard lock(tags_mu_);
  for (auto it = delivery_tags_.rbegin(); it != delivery_tags_.rend(); ++it) {
    if (it->second != message_id) continue;
    uint64_t tag = it->first;
    delivery_tags_.erase(std::next(it).base());
    return tag;
  }
  return std::nullopt;
}

// The last first, each to the head: they end in their order. The batch's receive was the
// latest of the message's id, so the id's newest tag is the one it took (should deliveries of
// a repeated id have been put back meanwhile, two of them may trade tags: none is lost).
void RabbitMQConsumer::give_back(std::vector<QueueMessage> taken) const {
  if (!opened_in_this_process().ok()) return;
  for (auto m = taken.rbegin(); m != taken.rend(); ++m) {
    Result<std::string> body = to_json(*m);
    if (!body.ok()) continue;  // read from this form, so never: the delivery stays listed
    std::optional<uint64_t> tag = claim_newest(m->id);
    if (tag) deliveries_->put_back(platform::amqp::Delivery{*tag, std::move(body).value()});
  }
}

// The tag is claimed (taken off the list) before its method is sent, so that two settles of
// one id at once settle two deliveries and no tag is ever sent twice: the broker closes the
// channel on a tag it has already settled.
Task<Status> RabbitMQConsumer::settle(std::string_view message_id, Settle how) const {
  using platform::LogLevel;
  if (Status here = opened_in_this_process(); !here.ok()) co_return here;
  const bool ack = how == Settle::Ack;
  log(LogLevel::Debug, ack ? "Acknowledging message: {}" : "Negatively acknowledging message: {}", message_id);
  std::optional<uint64_t> tag = claim_oldest(message_id);
  if (!tag) {
    log(LogLevel::Warn,
        ack ? "Message ID not found for acknowledgment: {}" : "Message ID not found for negative acknowledgment: {}",
        message_id);
    co_return Status{};
  }
  // Not a conditional expression: g++ 12 destroys a co_await result inside one too early.
  Status sent;
  bool gave_up = false;
  if (ack)
    sent = co_await channel_->ack(*tag, &gave_up);
  else
    sent = co_await channel_->nack_requeue(*tag, &gave_up);
  if (!sent.ok()) {
    // Not sent: listed again, so that the id can be settled again. A wait that gave up
    // (interrupted, or out of time) left the method on its way: its tag stays claimed.
    if (!gave_up) {
      std::lock_guard lock(tags_mu_);
      delivery_tags_.emplace(*tag, std::string(message_id));
    }
    co_return Error::other((ack ? "Failed to ack message: " : "Failed to nack message: ") + sent.error().text());
  }
  log(LogLevel::Debug, ack ? "Message {} acknowledged successfully" : "Message {} negatively acknowledged (will be requeued)",
      message_id);
  co_return Status{};
}

}  // namespace zolk::queue::backends
