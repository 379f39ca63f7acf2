// The rabbitmq-c connection state and what the I/O thread keeps beside it: which channels
// are open, the subscriptions, the delivery being assembled and the publishes waiting for
// the broker's confirm. Used on the connection's I/O thread only; rabbitmq-c is not
// thread-safe. Covered by tests/native/queue/amqp_queue_test.cpp,
// tests/native/queue/amqp_confirm_test.cpp and amqp_hostile_peer_test.cpp.
#pragma once

#include <amqp.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "platform/amqp/completion.h"
#include "platform/amqp/delivery_stream.h"
#include "platform/amqp/uri.h"

namespace zolk::platform::amqp {

// The largest message body a delivery may announce: RabbitMQ's own ceiling for one message.
// A delivery announcing more fails at its header, before any of its body is held.
inline constexpr uint64_t kMaxBodyBytes = uint64_t(512) << 20;

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the socket and logs in; on failure the session stays lost with the reason. Every
  // write of the connection then fails, and loses it, once the broker has taken nothing of
  // it for the settings' time-out.
  Status connect(const ConnectionSettings& settings);
  // Takes `fd`, a connected stream whose other end plays a broker already past the login, as
  // this session's socket: lets the frame reader be fed arbitrary broker traffic in tests.
  Status adopt_socket(int fd);
  // Closes the connection on the broker when it is still up.
  void close();

  // Success when `channel` can carry a method: the connection is up and the channel open.
  Status usable(uint16_t channel) const;
  bool connected() const { return lost_.empty(); }

  // Opens a channel in publisher-confirm mode (confirm.select): each publish on it waits for
  // the broker's basic.ack or basic.nack. A channel the broker refuses confirms for is closed.
  Result<uint16_t> open_channel();
  // Sends channel.close without waiting for the answer; the channel is unusable from now.
  void close_channel(uint16_t channel);

  // The outcome of the RPC just made on `channel`, with the broker's closing of the channel
  // or connection answered and recorded.
  Status rpc_outcome(uint16_t channel);
  // The outcome of a method sent without a reply; a failure loses the connection.
  Status send_outcome(int status);

  // Publishes to the default exchange. `confirmed` is called once: at once when the publish
  // cannot be written or the channel does not confirm; else with success on the broker's
  // basic.ack, and with a failure saying which on its basic.nack, on the channel or connection
  // closing first, or when no confirm came within the connection's time-out.
  void publish(uint16_t channel, amqp_bytes_t routing_key, const amqp_basic_properties_t& properties,
               amqp_bytes_t body, Completion<void> confirmed);
  // Fails the publishes whose confirm is overdue.
  void expire_overdue_confirms();

  void subscribe(uint16_t channel, std::shared_ptr<DeliveryStream> stream);
  bool subscribed(uint16_t channel, std::string_view consumer_tag) const;
  // Cancels a subscription nobody reads any more, without waiting for the broker's answer,
  // and requeues the deliveries it had buffered (also when the broker had cancelled it).
  void cancel(uint16_t channel, const std::shared_ptr<DeliveryStream>& subscription);

  // Reads and dispatches every frame that has arrived, without blocking; false when the
  // connection is lost.
  bool read_arrived_frames();
  int socket_fd() const;
  // How long the I/O thread may sleep before the heartbeat or an overdue confirm needs it.
  int poll_interval_ms() const;
  // Whether rabbitmq-c holds frames or bytes that polling the socket would not show.
  bool has_buffered_input() const;
  // Whether reading would find something: buffered input or a readable socket.
  bool has_input() const;

  amqp_connection_state_t raw() { return conn_; }

 private:
  void bound_writes(std::chrono::milliseconds timeout);
  void lose(std::string reason);
  void close_channel_locally(uint16_t channel, const std::string& reason);
  struct Assembling;
  void dispatch(const amqp_frame_t& frame);
  void on_method(const amqp_frame_t& frame);
  void on_content_header(Assembling& delivery, uint64_t body_size);
  bool on_body_fragment(Assembling& delivery, amqp_bytes_t fragment);
  void refuse_delivery(Assembling& delivery);
  void finish_delivery(uint16_t channel);
  void close_on_unexpected_frame(const amqp_frame_t& frame, const Assembling& delivery);
  Assembling* assembling_on(uint16_t channel);
  void requeue(uint16_t channel, uint64_t delivery_tag);
  void settle_confirms(uint16_t channel, uint64_t delivery_tag, bool multiple, const Status& outcome);

  using Clock = std::chrono::steady_clock;
  // A delivery whose content frames are still arriving. Its channel carries nothing else
  // until the body is whole: its content header, then body frames.
  struct Assembling {
    std::shared_ptr<DeliveryStream> stream;  // null when no subscription of ours matches
    uint16_t channel = 0;
    uint64_t delivery_tag = 0;
    uint64_t body_size = 0;
    uint64_t received = 0;
    std::string body;  // stays empty once refused
    bool header_seen = false;
    bool refused = false;
    uint8_t due_frame() const { return header_seen ? AMQP_FRAME_BODY : AMQP_FRAME_HEADER; }
  };
  struct PendingConfirm {
    Completion<void> confirmed;
    Clock::time_point deadline;
  };
  struct ChannelState {
    std::string closed;  // the reason, once the channel can no longer be used
    std::map<std::string, std::shared_ptr<DeliveryStream>, std::less<>> consumers;
    // Publisher confirms. The broker numbers a confirming channel's publishes 1, 2, ... and
    // answers each, in any grouping (a multiple ack covers every tag up to its own). The
    // time-out is the same for all, so the deadlines rise with the tags: the first entry is
    // always the next one due.
    uint64_t next_publish_tag = 1;
    std::map<uint64_t, PendingConfirm> unconfirmed;
    // Frames of different channels may interleave, so each channel assembles its own.
    std::unique_ptr<Assembling> assembling;
  };

  amqp_connection_state_t conn_;
  std::string lost_ = "not connected";
  std::chrono::milliseconds confirm_timeout_{10000};
  std::unordered_map<uint16_t, ChannelState> channels_;
  uint16_t next_channel_ = 1;
};

// The text of a shortstr field (queue name, consumer tag, routing key) refused when too long
// for the wire's one-byte length, or nothing when it fits.
std::optional<std::string> overlong_short_string(std::string_view what, std::string_view value);

}  // namespace zolk::platform::amqp
