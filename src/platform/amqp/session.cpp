// Connecting, RPC outcomes, the broker's closings, publisher confirms and the frame dispatch
// of the I/O thread. Covered by tests/native/queue/amqp_queue_test.cpp, amqp_confirm_test.cpp,
// amqp_hostile_peer_test.cpp and amqp_stall_test.cpp; the frame reader also by the
// amqp_frames fuzz target (tests/fuzz/).
#include "platform/amqp/session.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

namespace zolk::platform::amqp {

namespace {

constexpr int kFrameMax = 131072;

timeval to_timeval(std::chrono::milliseconds ms) {
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

std::string_view as_view(amqp_bytes_t bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

// Called right after the failed call, while errno is still the failed system call's.
std::string library_text(int status) {
  if (status == AMQP_STATUS_SOCKET_ERROR && errno == ETIMEDOUT)
    return "the broker took nothing written to it within the connection's time-out";
  if (status == AMQP_STATUS_TIMEOUT) return "timed out waiting for the broker";
  if (status == AMQP_STATUS_HEARTBEAT_TIMEOUT) return "the broker missed its heartbeats";
  if (status == AMQP_STATUS_CONNECTION_CLOSED) return "the broker closed the connection";
  return amqp_error_string2(status);
}

std::string closed_text(std::string_view by, uint16_t code, amqp_bytes_t text) {
  return fmt::format("{} closed by the broker: {} {}", by, code, as_view(text));
}

std::string reply_text(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "the broker gave no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return library_text(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* close = static_cast<amqp_connection_close_t*>(reply.reply.decoded);
    return closed_text("connection", close->reply_code, close->reply_text);
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    return closed_text("channel", close->reply_code, close->reply_text);
  }
  return "unexpected reply from the broker";
}

}  // namespace

std::optional<std::string> overlong_short_string(std::string_view what, std::string_view value) {
  if (value.size() <= 255) return std::nullopt;
  return fmt::format("{} is {} bytes long; AMQP allows at most 255", what, value.size());
}

Session::Session() : conn_(amqp_new_connection()) {}

Session::~Session() { amqp_destroy_connection(conn_); }

Status Session::connect(const ConnectionSettings& settings) {
  amqp_socket_t* socket = settings.tls ? amqp_ssl_socket_new(conn_) : amqp_tcp_socket_new(conn_);
  if (!socket) return Error::other(lost_ = "could not create a socket");
  if (settings.tls) {
    SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket)));
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
  }
  timeval limit = to_timeval(settings.timeout);
  int opened = amqp_socket_open_noblock(socket, settings.host.c_str(), settings.port, &limit);
  if (opened != AMQP_STATUS_OK) {
    lost_ = fmt::format("could not connect to {}:{}: {}", settings.host, settings.port, library_text(opened));
    return Error::other(lost_);
  }
  confirm_timeout_ = settings.timeout;
  bound_writes(settings.timeout);
  amqp_set_handshake_timeout(conn_, &limit);
  amqp_set_rpc_timeout(conn_, &limit);
  amqp_rpc_reply_t login = amqp_login(conn_, settings.vhost.c_str(), 0, kFrameMax,
                                      static_cast<int>(settings.heartbeat.count()), AMQP_SASL_METHOD_PLAIN,
                                      settings.user.c_str(), settings.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    lost_ = "login failed: " + reply_text(login);
    ::shutdown(amqp_get_sockfd(conn_), SHUT_RDWR);
    return Error::other(lost_);
  }
  lost_.clear();
  return {};
}

// rabbitmq-c waits for the socket to take a message's frames with no time limit, which would
// hold this thread, every call behind it and the process's exit behind a broker that stops
// reading (a stalled link, a broker under a resource alarm). With TCP_USER_TIMEOUT the kernel
// gives the connection up once what was written stays untaken for the time-out, so the write
// fails; a write that makes progress is not cut. Set once here, it costs the writes nothing.
void Session::bound_writes(std::chrono::milliseconds timeout) {
  int limit = static_cast<int>(std::min<int64_t>(timeout.count(), std::numeric_limits<int>::max()));
  ::setsockopt(amqp_get_sockfd(conn_), IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
}

Status Session::adopt_socket(int fd) {
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
  if (!socket) return Error::other(lost_ = "could not create a socket");
  amqp_tcp_socket_set_sockfd(socket, fd);
  lost_.clear();
  return {};
}

void Session::close() {
  if (!connected()) return;
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  lose("the connection was closed");
}

Status Session::usable(uint16_t channel) const {
  if (!connected()) return Error::other(lost_);
  auto found = channels_.find(channel);
  if (found == channels_.end()) return Error::other("the channel is not open");
  if (!found->second.closed.empty()) return Error::other(found->second.closed);
  return {};
}

Result<uint16_t> Session::open_channel() {
  if (!connected()) return Error::other(lost_);
  int channel_max = amqp_get_channel_max(conn_);
  if (next_channel_ == 0 || (channel_max > 0 && next_channel_ > channel_max))
    return Error::other("no channel number left on this connection");
  uint16_t channel = next_channel_++;
  amqp_channel_open(conn_, channel);
  Status opened = rpc_outcome(channel);
  if (!opened.ok()) {
    channels_.erase(channel);
    return std::move(opened).error();
  }
  channels_[channel];
  amqp_confirm_select(conn_, channel);
  if (Status confirming = rpc_outcome(channel); !confirming.ok()) {
    close_channel(channel);
    return std::move(confirming).error();
  }
  return channel;
}

void Session::publish(uint16_t channel, amqp_bytes_t routing_key, const amqp_basic_properties_t& properties,
                      amqp_bytes_t body, Completion<void> confirmed) {
  if (Status open = usable(channel); !open.ok()) return confirmed(std::move(open));
  Status sent = send_outcome(
      amqp_basic_publish(conn_, channel, amqp_empty_bytes, routing_key, false, false, &properties, body));
  if (!sent.ok()) return confirmed(std::move(sent));
  ChannelState& state = channels_[channel];
  state.unconfirmed.emplace(state.next_publish_tag++, PendingConfirm{std::move(confirmed), Clock::now() + confirm_timeout_});
}

void Session::settle_confirms(uint16_t channel, uint64_t delivery_tag, bool multiple, const Status& outcome) {
  auto found = channels_.find(channel);
  if (found == channels_.end()) return;
  auto& unconfirmed = found->second.unconfirmed;
  // Tag 0 with multiple set stands for every publish still unconfirmed.
  auto first = multiple ? unconfirmed.begin() : unconfirmed.find(delivery_tag);
  auto last = multiple ? (delivery_tag == 0 ? unconfirmed.end() : unconfirmed.upper_bound(delivery_tag))
                       : (first == unconfirmed.end() ? first : std::next(first));
  std::vector<Completion<void>> settled;
  for (auto it = first; it != last; ++it) settled.push_back(std::move(it->second.confirmed));
  unconfirmed.erase(first, last);
  for (auto& confirmed : settled) confirmed(outcome);
}

void Session::expire_overdue_confirms() {
  auto now = Clock::now();
  for (auto& [channel, state] : channels_) {
    auto& unconfirmed = state.unconfirmed;
    while (!unconfirmed.empty() && unconfirmed.begin()->second.deadline <= now) {
      Completion<void> confirmed = std::move(unconfirmed.begin()->second.confirmed);
      unconfirmed.erase(unconfirmed.begin());
      confirmed(Error::other(fmt::format("no confirm from the broker within {} ms", confirm_timeout_.count())));
    }
  }
}

void Session::close_channel(uint16_t channel) {
  if (usable(channel).ok()) {
    amqp_channel_close_t close{AMQP_REPLY_SUCCESS, amqp_cstring_bytes(""), 0, 0};
    (void)send_outcome(amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_METHOD, &close));
  }
  close_channel_locally(channel, "the channel was closed");
  // Frames still arriving for it (its close-ok, deliveries in flight) find no channel and
  // are dropped; the broker requeues what was delivered unacknowledged.
  channels_.erase(channel);
}

Status Session::rpc_outcome(uint16_t channel) {
  amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn_);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return {};
  std::string text = reply_text(reply);
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{0};
    (void)send_outcome(amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok));
    close_channel_locally(channel, text);
  } else {
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{0};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
    // A reply still in flight after a time-out would be taken for the next one's: give up
    // on the connection rather than guess.
    lose(text);
  }
  amqp_maybe_release_buffers_on_channel(conn_, channel);
  return Error::other(text);
}

Status Session::send_outcome(int status) {
  if (status == AMQP_STATUS_OK) return {};
  std::string text = library_text(status);
  lose(text);
  return Error::other(text);
}

void Session::subscribe(uint16_t channel, std::shared_ptr<DeliveryStream> stream) {
  std::string tag = stream->consumer_tag();
  channels_[channel].consumers[std::move(tag)] = std::move(stream);
}

bool Session::subscribed(uint16_t channel, std::string_view consumer_tag) const {
  auto found = channels_.find(channel);
  return found != channels_.end() && found->second.consumers.count(consumer_tag) > 0;
}

void Session::cancel(uint16_t channel, const std::shared_ptr<DeliveryStream>& subscription) {
  if (!usable(channel).ok()) return;  // the broker requeues what the channel held
  std::deque<Delivery> unread = subscription->end_and_drain();
  auto& consumers = channels_[channel].consumers;
  if (auto found = consumers.find(subscription->consumer_tag()); found != consumers.end() && found->second == subscription) {
    consumers.erase(found);
    const std::string& tag = subscription->consumer_tag();
    amqp_basic_cancel_t cancel{amqp_bytes_t{tag.size(), const_cast<char*>(tag.data())}, 1};
    if (!send_outcome(amqp_send_method(conn_, channel, AMQP_BASIC_CANCEL_METHOD, &cancel)).ok()) return;
  }
  for (const Delivery& delivery : unread) requeue(channel, delivery.delivery_tag);
}

void Session::requeue(uint16_t channel, uint64_t delivery_tag) {
  if (usable(channel).ok()) (void)send_outcome(amqp_basic_nack(conn_, channel, delivery_tag, false, true));
}

bool Session::read_arrived_frames() {
  timeval now{0, 0};
  while (connected()) {
    amqp_frame_t frame;
    int status = amqp_simple_wait_frame_noblock(conn_, &frame, &now);
    if (status == AMQP_STATUS_TIMEOUT) return true;
    if (status != AMQP_STATUS_OK) {
      lose(library_text(status));
      break;
    }
    dispatch(frame);
    amqp_maybe_release_buffers_on_channel(conn_, frame.channel);
  }
  return false;
}

int Session::socket_fd() const { return connected() ? amqp_get_sockfd(conn_) : -1; }

int Session::poll_interval_ms() const {
  int heartbeat = connected() ? amqp_get_heartbeat(conn_) : 0;
  int interval = heartbeat > 0 ? heartbeat * 500 : -1;
  for (const auto& [channel, state] : channels_) {
    if (state.unconfirmed.empty()) continue;
    auto left = state.unconfirmed.begin()->second.deadline - Clock::now();
    // Rounded up: waking a little early would only sleep again.
    int due = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (interval < 0 || due < interval) interval = due;
  }
  return interval;
}

bool Session::has_buffered_input() const {
  return connected() && (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_));
}

bool Session::has_input() const {
  if (!connected()) return false;
  if (has_buffered_input()) return true;
  pollfd fd{amqp_get_sockfd(conn_), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

void Session::lose(std::string reason) {
  if (!connected()) return;
  lost_ = std::move(reason);
  for (auto& [channel, state] : channels_) close_channel_locally(channel, lost_);
  // Closing our side makes the broker requeue every unacknowledged delivery at once.
  ::shutdown(amqp_get_sockfd(conn_), SHUT_RDWR);
}

void Session::close_channel_locally(uint16_t channel, const std::string& reason) {
  ChannelState& state = channels_[channel];
  if (!state.closed.empty()) return;
  state.closed = reason;
  for (auto& [tag, stream] : state.consumers) stream->end(reason);
  state.consumers.clear();
  state.assembling.reset();
  // A publish the broker has not confirmed may or may not have reached the queue: its sender
  // hears that it failed, and may send it again.
  auto unconfirmed = std::exchange(state.unconfirmed, {});
  for (auto& [tag, pending] : unconfirmed) pending.confirmed(Error::other("no confirm from the broker: " + reason));
}

Session::Assembling* Session::assembling_on(uint16_t channel) {
  auto found = channels_.find(channel);
  return found == channels_.end() ? nullptr : found->second.assembling.get();
}

void Session::dispatch(const amqp_frame_t& frame) {
  Assembling* delivery = assembling_on(frame.channel);
  if (delivery && frame.frame_type != delivery->due_frame()) return close_on_unexpected_frame(frame, *delivery);
  if (frame.frame_type == AMQP_FRAME_METHOD) return on_method(frame);
  if (!delivery) return;  // content of a delivery on a channel closed meanwhile: dropped
  if (frame.frame_type == AMQP_FRAME_HEADER) {
    on_content_header(*delivery, frame.payload.properties.body_size);
  } else if (!on_body_fragment(*delivery, frame.payload.body_fragment)) {
    return;
  }
  // Refusing the delivery may have lost the connection, and the delivery with it.
  delivery = assembling_on(frame.channel);
  if (delivery && delivery->received >= delivery->body_size) finish_delivery(frame.channel);
}

// Anything but the next content frame of the delivery leaves no way to tell where its message
// ends: a protocol error, which closes the connection with the protocol's unexpected-frame
// error, without waiting for the answer. The broker then requeues every delivery left
// unacknowledged on the connection, the half-built one included, and every call on the
// connection fails with the reason.
void Session::close_on_unexpected_frame(const amqp_frame_t& frame, const Assembling& delivery) {
  auto frame_name = [](uint8_t type) {
    if (type == AMQP_FRAME_METHOD) return "method";
    if (type == AMQP_FRAME_HEADER) return "content header";
    if (type == AMQP_FRAME_BODY) return "body";
    return "unknown";
  };
  std::string text = fmt::format("the broker sent a {} frame on channel {} where the {} of a message was due",
                                 frame_name(frame.frame_type), frame.channel,
                                 delivery.header_seen ? "body" : "content header");
  std::string reply = "UNEXPECTED_FRAME - " + text;
  uint32_t method = frame.frame_type == AMQP_FRAME_METHOD ? frame.payload.method.id : 0;
  amqp_connection_close_t close{AMQP_UNEXPECTED_FRAME, amqp_bytes_t{reply.size(), reply.data()},
                                static_cast<uint16_t>(method >> 16), static_cast<uint16_t>(method & 0xFFFF)};
  amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_METHOD, &close);
  lose(std::move(text));
}

void Session::on_content_header(Assembling& delivery, uint64_t body_size) {
  delivery.header_seen = true;
  delivery.body_size = body_size;
  if (body_size > kMaxBodyBytes) return refuse_delivery(delivery);
  // The declared size is only the peer's word: room for one frame up front, the rest as
  // fragments arrive.
  delivery.body.reserve(std::min<uint64_t>(body_size, kFrameMax));
}

// False when the fragment runs past the announced size: the frames can no longer be trusted
// to say where a message ends, so the connection is lost.
bool Session::on_body_fragment(Assembling& delivery, amqp_bytes_t fragment) {
  if (fragment.len > delivery.body_size - delivery.received) {
    std::string text =
        fmt::format("the broker sent more of a message body than the {} bytes it announced", delivery.body_size);
    channels_[delivery.channel].assembling.reset();
    lose(std::move(text));
    return false;
  }
  delivery.received += fragment.len;
  if (!delivery.refused) delivery.body.append(as_view(fragment));
  return true;
}

// The receiver hears at once why its delivery failed, and the rest of the body is counted
// but not kept. The broker drops the message (or dead-letters it, where the queue says so)
// rather than requeue it: it would come back to this consumer, or one like it, and be
// refused again for ever.
void Session::refuse_delivery(Assembling& delivery) {
  delivery.refused = true;
  if (delivery.stream)
    delivery.stream->push_refused(fmt::format("a message body of {} bytes was refused: at most {} bytes are accepted",
                                              delivery.body_size, kMaxBodyBytes));
  if (usable(delivery.channel).ok())
    (void)send_outcome(amqp_basic_reject(conn_, delivery.channel, delivery.delivery_tag, false));
}

void Session::on_method(const amqp_frame_t& frame) {
  const amqp_method_t& method = frame.payload.method;
  switch (method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* close = static_cast<amqp_connection_close_t*>(method.decoded);
      std::string text = closed_text("connection", close->reply_code, close->reply_text);
      amqp_connection_close_ok_t ok{0};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      lose(std::move(text));
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* close = static_cast<amqp_channel_close_t*>(method.decoded);
      std::string text = closed_text("channel", close->reply_code, close->reply_text);
      amqp_channel_close_ok_t ok{0};
      if (send_outcome(amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok)).ok())
        close_channel_locally(frame.channel, text);
      return;
    }
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* deliver = static_cast<amqp_basic_deliver_t*>(method.decoded);
      auto channel = channels_.find(frame.channel);
      if (channel == channels_.end()) return;  // closed meanwhile: its content is dropped too
      auto delivery = std::make_unique<Assembling>();
      delivery->channel = frame.channel;
      delivery->delivery_tag = deliver->delivery_tag;
      auto consumer = channel->second.consumers.find(as_view(deliver->consumer_tag));
      if (consumer != channel->second.consumers.end()) delivery->stream = consumer->second;
      channel->second.assembling = std::move(delivery);
      return;
    }
    case AMQP_BASIC_ACK_METHOD: {
      auto* ack = static_cast<amqp_basic_ack_t*>(method.decoded);
      settle_confirms(frame.channel, ack->delivery_tag, ack->multiple, Status{});
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* nack = static_cast<amqp_basic_nack_t*>(method.decoded);
      settle_confirms(frame.channel, nack->delivery_tag, nack->multiple,
                      Error::other("the broker refused the message (basic.nack)"));
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      auto* cancel = static_cast<amqp_basic_cancel_t*>(method.decoded);
      if (auto channel = channels_.find(frame.channel); channel != channels_.end()) {
        auto consumer = channel->second.consumers.find(as_view(cancel->consumer_tag));
        if (consumer != channel->second.consumers.end()) {
          consumer->second->end("");
          channel->second.consumers.erase(consumer);
        }
      }
      if (!cancel->nowait) {
        amqp_basic_cancel_ok_t ok{cancel->consumer_tag};
        (void)send_outcome(amqp_send_method(conn_, frame.channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok));
      }
      return;
    }
    default:
      return;  // nothing else is asked for on these channels
  }
}

void Session::finish_delivery(uint16_t channel) {
  std::unique_ptr<Assembling> delivery = std::move(channels_[channel].assembling);
  if (delivery->refused) return;  // settled when it was refused
  // Its subscription cancelled while it travelled, here or by the broker: back to the queue
  // for others.
  if (!delivery->stream || !delivery->stream->push(Delivery{delivery->delivery_tag, std::move(delivery->body)}))
    requeue(delivery->channel, delivery->delivery_tag);
}

}  // namespace zolk::platform::amqp
