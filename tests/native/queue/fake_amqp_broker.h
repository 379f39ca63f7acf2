// A broker played by the test on a loopback port, for traffic no real broker sends: it speaks
// just enough AMQP 0-9-1 for one client to log in, open a channel in confirm mode, declare a
// queue and subscribe (each method answered with its -ok, the subscription always tagged
// kConsumerTag), then writes the frames the test asks for, records the client's settlements,
// cancels and connection closings, and resets the connection when told. Used by amqp_hostile_peer_test.cpp.
#pragma once

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zolk::test {

class FakeAmqpBroker {
 public:
  static constexpr const char* kConsumerTag = "fake-consumer";
  // The largest body frame under the frame size the broker offers (131072), less its 8
  // bytes of framing.
  static constexpr size_t kMaxBodyFrame = 131072 - 8;

  FakeAmqpBroker() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAmqpBroker() {
    ::shutdown(listener_, SHUT_RDWR);
    if (int fd = client_fd(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    if (client_ >= 0) ::close(client_);
  }
  FakeAmqpBroker(const FakeAmqpBroker&) = delete;
  FakeAmqpBroker& operator=(const FakeAmqpBroker&) = delete;

  std::string uri() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_) + "/%2F"; }

  // A basic.deliver to the subscription and its content header announcing `body_size` bytes.
  void deliver(uint64_t delivery_tag, uint64_t body_size) {
    write(deliver_frame(delivery_tag) + header_frame(body_size));
  }
  // The basic.deliver alone, and the content header alone: for frames placed out of turn.
  void deliver_method(uint64_t delivery_tag) { write(deliver_frame(delivery_tag)); }
  void content_header(uint64_t body_size) { write(header_frame(body_size)); }
  // Body frames carrying `bytes` in all, each as large as allowed. False once the client
  // stopped reading.
  bool send_body(uint64_t bytes) {
    std::string payload(kMaxBodyFrame, 'x');
    std::string one = frame(3, 1, payload);
    for (; bytes >= kMaxBodyFrame; bytes -= kMaxBodyFrame)
      if (!write(one)) return false;
    return bytes == 0 || write(frame(3, 1, payload.substr(0, bytes)));
  }
  // The broker's own basic.cancel of the subscription (as when its queue goes).
  void cancel_subscription() { write(frame(1, 1, method(60, 30) + short_string(kConsumerTag) + std::string(1, '\0'))); }
  // One body frame per piece, exactly as given.
  bool send_body_pieces(const std::vector<std::string>& pieces) {
    std::string frames;
    for (const std::string& piece : pieces) frames += frame(3, 1, piece);
    return write(frames);
  }

  // Resets the connection after what was written (an RST, as from a peer that crashed): the
  // client can still read that, and its next write fails. The broker answers nothing more.
  void reset() {
    int fd = client_fd();
    // The reset drops what is not sent yet: wait (briefly) until everything has left.
    int unsent = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
         ::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::shutdown(fd, SHUT_RD);  // ends the serving thread's read, before the descriptor goes
    thread_.join();
    std::lock_guard lock(mu_);
    ::close(client_);
    client_ = -1;
  }

  // The settlements and subscription cancels the client sent so far, as "ack 1",
  // "reject 1 requeue=0", "nack 1 requeue=1", "cancel".
  std::vector<std::string> settlements() {
    std::lock_guard lock(mu_);
    return settlements_;
  }
  // The reply codes of the connection.close methods the client sent so far.
  std::vector<uint16_t> connection_closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  bool wait_for_connection_close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return !closes_.empty(); });
  }
  // Waits up to `limit` for the client to have sent `count` settlements.
  bool wait_for_settlements(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return settlements_.size() >= count; });
  }

 private:
  static std::string u16(uint16_t v) { return {char(v >> 8), char(v)}; }
  static std::string u32(uint32_t v) { return u16(uint16_t(v >> 16)) + u16(uint16_t(v)); }
  static std::string u64(uint64_t v) { return u32(uint32_t(v >> 32)) + u32(uint32_t(v)); }
  static std::string short_string(std::string_view s) { return char(s.size()) + std::string(s); }
  static std::string long_string(std::string_view s) { return u32(uint32_t(s.size())) + std::string(s); }
  static std::string method(uint16_t class_id, uint16_t method_id) { return u16(class_id) + u16(method_id); }
  static std::string frame(uint8_t type, uint16_t channel, const std::string& payload) {
    return char(type) + u16(channel) + u32(uint32_t(payload.size())) + payload + char('\xCE');
  }
  static uint64_t read_u64(std::string_view s) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | uint8_t(s[i]);
    return v;
  }

  static std::string deliver_frame(uint64_t delivery_tag) {
    return frame(1, 1, method(60, 60) + short_string(kConsumerTag) + u64(delivery_tag) + std::string(1, '\0') +
                           short_string("") + short_string("q"));
  }
  static std::string header_frame(uint64_t body_size) { return frame(2, 1, u16(60) + u16(0) + u64(body_size) + u16(0)); }

  int client_fd() {
    std::lock_guard lock(mu_);
    return client_;
  }

  bool write(const std::string& bytes) {
    std::lock_guard lock(write_mu_);
    int fd = client_fd();
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  bool read_exactly(int fd, std::string& into, size_t n) {
    into.resize(n);
    for (size_t done = 0; done < n;) {
      ssize_t got = ::recv(fd, into.data() + done, n - done, 0);
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  }

  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    int on = 1;  // as brokers do: each frame leaves at once
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      std::lock_guard lock(mu_);
      client_ = fd;
    }
    std::string header, payload, end;
    if (!read_exactly(fd, header, 8)) return;  // "AMQP" 0 0 9 1
    std::string start = method(10, 10) + '\0' + '\x09' + u32(0) + long_string("PLAIN") + long_string("en_US");
    write(frame(1, 0, start));
    while (read_exactly(fd, header, 7)) {
      uint32_t size = uint32_t(read_u64(std::string(4, '\0') + header.substr(3)));
      if (!read_exactly(fd, payload, size) || !read_exactly(fd, end, 1)) return;
      uint16_t channel = uint16_t(uint8_t(header[1]) << 8 | uint8_t(header[2]));
      if (header[0] == 1) answer(channel, payload);
    }
  }

  void answer(uint16_t channel, const std::string& payload) {
    uint32_t id = uint32_t(read_u64(std::string(4, '\0') + payload.substr(0, 4)));
    std::string_view args = std::string_view(payload).substr(4);
    switch (id) {
      case 10 << 16 | 11:  // connection.start-ok
        write(frame(1, 0, method(10, 30) + u16(2047) + u32(131072) + u16(0)));
        return;
      case 10 << 16 | 40:  // connection.open
        write(frame(1, 0, method(10, 41) + short_string("")));
        return;
      case 10 << 16 | 50:  // connection.close
        write(frame(1, 0, method(10, 51)));
        return closed(uint16_t(uint8_t(args[0]) << 8 | uint8_t(args[1])));
      case 20 << 16 | 10:  // channel.open
        write(frame(1, channel, method(20, 11) + long_string("")));
        return;
      case 20 << 16 | 40:  // channel.close
        write(frame(1, channel, method(20, 41)));
        return;
      case 85 << 16 | 10:  // confirm.select
        write(frame(1, channel, method(85, 11)));
        return;
      case 50 << 16 | 10:  // queue.declare
        write(frame(1, channel, method(50, 11) + short_string("q") + u32(0) + u32(0)));
        return;
      case 60 << 16 | 20:  // basic.consume
        write(frame(1, channel, method(60, 21) + short_string(kConsumerTag)));
        return;
      case 60 << 16 | 80:  // basic.ack
        return settled("ack " + std::to_string(read_u64(args)));
      case 60 << 16 | 90:  // basic.reject
        return settled("reject " + std::to_string(read_u64(args)) + " requeue=" + std::to_string(args[8] & 1));
      case 60 << 16 | 120:  // basic.nack
        return settled("nack " + std::to_string(read_u64(args)) + " requeue=" + std::to_string((args[8] >> 1) & 1));
      case 60 << 16 | 30:  // basic.cancel, with nowait
        return settled("cancel");
      default:
        return;  // connection.tune-ok, basic.cancel-ok
    }
  }

  void closed(uint16_t reply_code) {
    std::lock_guard lock(mu_);
    closes_.push_back(reply_code);
    changed_.notify_all();
  }

  void settled(std::string what) {
    std::lock_guard lock(mu_);
    settlements_.push_back(std::move(what));
    changed_.notify_all();
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  int client_ = -1;
  std::vector<std::string> settlements_;
  std::vector<uint16_t> closes_;
  std::mutex write_mu_;  // one frame sequence at a time from the test and the serving thread
  std::thread thread_;
};

}  // namespace zolk::test
