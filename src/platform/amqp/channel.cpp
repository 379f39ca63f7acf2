// The channel's methods, each run on the connection's I/O thread. Each piece of work is built
// in a named local before it is awaited: g++ 12 may copy a lambda made inside a co_await
// expression byte by byte, which corrupts the strings it captured. Covered by
// tests/native/queue/amqp_queue_test.cpp.
#include "platform/amqp/channel.h"

namespace zolk::platform::amqp {

namespace {

// A view of the string's own buffer, with no copy: it stays valid only while that string lives
// unchanged, so each work below passes strings it captured by value, which live as long as the
// work does.
amqp_bytes_t bytes_of(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

// A value that fits gets no refusal text and passes; one too long for an AMQP short string (at
// most 255 bytes) becomes an Other error carrying the refusal text.
Status check_short(std::string_view what, const std::string& value) {
  if (std::optional<std::string> refused = overlong_short_string(what, value)) return Error::other(*refused);
  return {};
}

}  // namespace

// The channel number comes from the I/O thread's session, and a failure there is passed on
// unchanged. The private constructor is why the handle is built with new rather than make_shared.
boost::asio::awaitable<Result<std::shared_ptr<Channel>>> Channel::open(std::shared_ptr<Connection> connection) {
  std::function<Result<uint16_t>(Session&)> work = [](Session& session) { return session.open_channel(); };
  Result<uint16_t> id = co_await connection->call<uint16_t>(std::move(work));
  if (!id.ok()) co_return std::move(id).error();
  co_return std::shared_ptr<Channel>(new Channel(std::move(connection), id.value()));
}

Channel::~Channel() {
  // The work captures only the number, not this, because the Channel is already destroyed when the
  // I/O thread runs it.
  connection_->post([id = id_](Session& session) { session.close_channel(id); });
}

boost::asio::awaitable<Result<QueueCounts>> Channel::declare_queue(std::string name, bool passive) const {
  if (Status fits = check_short("the queue name", name); !fits.ok()) co_return std::move(fits).error();
  // Each work captures the channel number and the name by value and none of the Channel, so it can
  // still run after the awaiting frame has gone.
  std::function<Result<QueueCounts>(Session&)> work = [id = id_, name = std::move(name), passive](Session& session) -> Result<QueueCounts> {
    if (Status open = session.usable(id); !open.ok()) return std::move(open).error();
    // The flags are passive, durable (unless passive), not exclusive and not auto-deleted. The
    // reply pointer is read only after rpc_outcome reports success.
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(session.raw(), id, bytes_of(name), passive, !passive, false,
                                                     false, amqp_empty_table);
    Status outcome = session.rpc_outcome(id);
    if (!outcome.ok()) return std::move(outcome).error();
    return QueueCounts{ok->message_count, ok->consumer_count};
  };
  co_return co_await connection_->call<QueueCounts>(std::move(work));
}

boost::asio::awaitable<Status> Channel::purge_queue(std::string name) const {
  if (Status fits = check_short("the queue name", name); !fits.ok()) co_return fits;
  std::function<Result<void>(Session&)> work = [id = id_, name = std::move(name)](Session& session) -> Status {
    if (Status open = session.usable(id); !open.ok()) return open;
    // The purged message count in the reply is not read; only the broker's outcome is returned.
    amqp_queue_purge(session.raw(), id, bytes_of(name));
    return session.rpc_outcome(id);
  };
  co_return co_await connection_->call<void>(std::move(work));
}

boost::asio::awaitable<Status> Channel::delete_queue(std::string name) const {
  if (Status fits = check_short("the queue name", name); !fits.ok()) co_return fits;
  std::function<Result<void>(Session&)> work = [id = id_, name = std::move(name)](Session& session) -> Status {
    if (Status open = session.usable(id); !open.ok()) return open;
    // The two false flags delete the queue even when it is in use or still holds messages.
    amqp_queue_delete(session.raw(), id, bytes_of(name), false, false);
    return session.rpc_outcome(id);
  };
  co_return co_await connection_->call<void>(std::move(work));
}

boost::asio::awaitable<Result<std::shared_ptr<DeliveryStream>>> Channel::consume(std::string queue,
                                                                                 std::string consumer_tag) const {
  if (Status fits = check_short("the queue name", queue); !fits.ok()) co_return std::move(fits).error();
  if (Status fits = check_short("the consumer tag", consumer_tag); !fits.ok()) co_return std::move(fits).error();
  std::function<Result<std::shared_ptr<DeliveryStream>>(Session&)> work = [id = id_, queue = std::move(queue), tag = std::move(consumer_tag)](
          Session& session) -> Result<std::shared_ptr<DeliveryStream>> {
        if (Status open = session.usable(id); !open.ok()) return std::move(open).error();
        // The broker answers a reused tag by closing the whole connection.
        if (session.subscribed(id, tag)) return Error::other("the consumer tag is already in use on this channel");
        amqp_basic_consume_ok_t* ok =
            amqp_basic_consume(session.raw(), id, bytes_of(queue), bytes_of(tag), false, false, false, amqp_empty_table);
        Status outcome = session.rpc_outcome(id);
        if (!outcome.ok()) return std::move(outcome).error();
        // The broker's tag: the one given, or one it made up for an empty tag.
        auto stream = std::make_shared<DeliveryStream>(
            std::string(static_cast<const char*>(ok->consumer_tag.bytes), ok->consumer_tag.len));
        // Registers the stream under this channel before it is returned, so deliveries that arrive
        // next already have somewhere to go.
        session.subscribe(id, stream);
        return stream;
      };
  // A subscription whose caller gave up is cancelled as soon as it is made: the broker must
  // not list a consumer that nobody holds, nor hand it messages.
  std::function<void(Session&, Result<std::shared_ptr<DeliveryStream>>)> unclaimed =
      [id = id_](Session& session, Result<std::shared_ptr<DeliveryStream>> made) {
        // A failed consume made no subscription, so there is nothing to cancel.
        if (made.ok()) session.cancel(id, made.value());
      };
  co_return co_await connection_->call<std::shared_ptr<DeliveryStream>>(std::move(work), std::move(unclaimed));
}

boost::asio::awaitable<Status> Channel::publish(std::string routing_key, std::string body) const {
  if (Status fits = check_short("the routing key", routing_key); !fits.ok()) co_return fits;
  // Deferred: the session keeps `confirmed` and calls it when the broker's confirm, its nack or a
  // time-out settles this publish, rather than when the work returns.
  std::function<void(Session&, Completion<void>)> work = [id = id_, key = std::move(routing_key), body = std::move(body)](
                                                             Session& session, Completion<void> confirmed) {
    amqp_basic_properties_t properties;
    // Only the delivery-mode flag is set, so the other property fields stay unsent even though
    // they are left uninitialised.
    properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    session.publish(id, bytes_of(key), properties, bytes_of(body), std::move(confirmed));
  };
  co_return co_await connection_->call_deferred<void>(std::move(work));
}

void Channel::cancel(const std::shared_ptr<DeliveryStream>& subscription) const {
  // Capturing the shared_ptr keeps the stream alive until the I/O thread has cancelled it.
  connection_->post([id = id_, subscription](Session& session) { session.cancel(id, subscription); });
}

boost::asio::awaitable<Status> Channel::ack(uint64_t delivery_tag, bool* gave_up) const {
  return settle(delivery_tag, Settle::Ack, gave_up);
}

boost::asio::awaitable<Status> Channel::nack_requeue(uint64_t delivery_tag, bool* gave_up) const {
  return settle(delivery_tag, Settle::NackRequeue, gave_up);
}

boost::asio::awaitable<Status> Channel::reject(uint64_t delivery_tag, bool* gave_up) const {
  return settle(delivery_tag, Settle::Reject, gave_up);
}

boost::asio::awaitable<Status> Channel::settle(uint64_t delivery_tag, Settle how, bool* gave_up) const {
  // Each settle covers this one delivery tag only: multiple is false every time.
  std::function<Result<void>(Session&)> work = [id = id_, delivery_tag, how](Session& session) -> Status {
    if (Status open = session.usable(id); !open.ok()) return open;
    amqp_connection_state_t conn = session.raw();
    switch (how) {
      case Settle::Ack:
        // The broker sends no reply to these methods, so the status reflects only whether the
        // frame could be sent.
        return session.send_outcome(amqp_basic_ack(conn, id, delivery_tag, false));
      case Settle::NackRequeue:
        return session.send_outcome(amqp_basic_nack(conn, id, delivery_tag, false, true));
      case Settle::Reject:
        // Reject leaves the switch and reaches the return after it, so every enum value ends in a
        // return; its requeue flag is false.
        break;
    }
    return session.send_outcome(amqp_basic_reject(conn, id, delivery_tag, false));
  };
  // A settle that arrives unclaimed has nothing to undo, so no handler is given; gave_up is passed
  // on to the wait.
  co_return co_await connection_->call<void>(std::move(work), {}, gave_up);
}

}  // namespace zolk::platform::amqp
