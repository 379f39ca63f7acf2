// One AMQP channel on a connection, in publisher-confirm mode from its opening, and the
// methods the queues send over it. Every method runs on the connection's I/O thread; a channel
// the broker closed (after refusing a method) or a lost connection refuses further methods
// with the reason, without sending anything. Releasing the last handle closes the channel on
// the broker without waiting; the broker then requeues what was delivered on it unacknowledged.
// Covered by tests/native/queue/amqp_queue_test.cpp, amqp_confirm_test.cpp and
// amqp_interrupt_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/amqp/connection.h"
#include "platform/amqp/delivery_stream.h"

namespace zolk::platform::amqp {

// The counts of a queue.declare-ok.
struct QueueCounts {
  uint32_t message_count = 0;
  uint32_t consumer_count = 0;
};

class Channel {
 public:
  static boost::asio::awaitable<Result<std::shared_ptr<Channel>>> open(std::shared_ptr<Connection> connection);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Durable, not exclusive, not auto-deleted, no arguments; passive only checks it exists.
  boost::asio::awaitable<Result<QueueCounts>> declare_queue(std::string name, bool passive) const;
  boost::asio::awaitable<Status> purge_queue(std::string name) const;
  boost::asio::awaitable<Status> delete_queue(std::string name) const;
  // Subscribes with acknowledgements required; the stream gets the deliveries. Given up while
  // the broker's answer is on its way, the subscription is cancelled when it comes.
  boost::asio::awaitable<Result<std::shared_ptr<DeliveryStream>>> consume(std::string queue,
                                                                          std::string consumer_tag) const;
  // To the default exchange, persistent (delivery mode 2), nothing else set. Succeeds once the
  // broker confirms it (basic.ack): it has taken the message, and keeps it as its queue's
  // durability promises. Fails, saying which, on the broker's basic.nack, on the channel or
  // connection closing before the confirm, and when no confirm came within the connection's
  // time-out; the message may then have reached the queue or not. Publishes in flight at once
  // each wait for their own confirm.
  boost::asio::awaitable<Status> publish(std::string routing_key, std::string body) const;
  // Ends a subscription nobody reads any more, without waiting: what it had buffered, and
  // what still arrives for it, goes back to the queue.
  void cancel(const std::shared_ptr<DeliveryStream>& subscription) const;
  // The settles. Each sets `gave_up` (when given) when its wait gave up (interrupted, or out
  // of time): the failure is then the wait's, and the method is on its way all the same.
  boost::asio::awaitable<Status> ack(uint64_t delivery_tag, bool* gave_up = nullptr) const;
  boost::asio::awaitable<Status> nack_requeue(uint64_t delivery_tag, bool* gave_up = nullptr) const;
  // basic.reject without requeue: the broker drops the message, or dead-letters it where the
  // queue says so.
  boost::asio::awaitable<Status> reject(uint64_t delivery_tag, bool* gave_up = nullptr) const;

  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  enum class Settle { Ack, NackRequeue, Reject };

  Channel(std::shared_ptr<Connection> connection, uint16_t id) : connection_(std::move(connection)), id_(id) {}
  boost::asio::awaitable<Status> settle(uint64_t delivery_tag, Settle how, bool* gave_up) const;

  std::shared_ptr<Connection> connection_;
  uint16_t id_;
};

}  // namespace zolk::platform::amqp
