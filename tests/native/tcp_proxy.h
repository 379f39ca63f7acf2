// A loopback TCP proxy for tests that need a peer to misbehave mid-conversation: it relays
// each accepted connection to a real server until told to drop one direction (a server that
// takes requests but whose replies never come), both (a server gone silent without closing),
// or to cut every connection; or to silence only the connections relayed so far, as a link
// whose NAT entry was dropped, while new ones pass. Dropped bytes are read and thrown away, so
// neither side's writes block, and while a direction is dropped its end of stream is not passed
// on either.
// It can also hold what passes for a while, as a stalled peer or link would.
// Used by the AMQP confirm and heartbeat tests (tests/native/queue/amqp_confirm_test.cpp) and
// the Redis queue's stall tests (redis_outage_test.cpp, queue_contract_test.cpp).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zolk::test {

class TcpProxy {
 public:
  using Tcp = boost::asio::ip::tcp;

  explicit TcpProxy(uint16_t server_port)
      : server_(boost::asio::ip::make_address("127.0.0.1"), server_port),
        acceptor_(loop_, Tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    accept_next();
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~TcpProxy() {
    boost::asio::post(loop_, [this] {
      acceptor_.close();
      close_all();
    });
    thread_.join();  // the loop ends once the closed sockets' handlers have run
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // An AMQP URI through this proxy, with `query` appended ("?heartbeat=1").
  std::string amqp_uri(const std::string& query = "") const {
    return "amqp://guest:guest@127.0.0.1:" + std::to_string(port()) + "/%2F" + query;
  }

  // From now on what the server sends is thrown away; the client's bytes still reach it.
  void swallow_replies() { replies_.store(false); }
  // From the next read on, what the server sends reaches the client again.
  void pass_replies() { replies_.store(true); }
  // From now on nothing passes either way: to the client the server has gone silent.
  void go_silent() {
    replies_.store(false);
    requests_.store(false);
  }
  // From now on nothing passes either way on the connections relayed so far, neither their
  // bytes nor their closing; connections accepted later pass as before.
  void silence_current() {
    std::promise<void> done;
    boost::asio::post(loop_, [this, &done] {
      for (auto& pair : pairs_) pair->silent.store(true);
      done.set_value();
    });
    done.get_future().wait();
  }
  // How many connections it has accepted and relayed so far.
  size_t accepted() {
    std::promise<size_t> count;
    boost::asio::post(loop_, [this, &count] { count.set_value(accepted_); });
    return count.get_future().get();
  }
  // Closes every relayed connection on both sides, at once.
  void cut() {
    boost::asio::post(loop_, [this] { close_all(); });
  }

  // For `duration` from now nothing passes either way, as through a server or a link that
  // stalls: what either side sends meanwhile is passed on, in order, when the time is up.
  void hold(std::chrono::milliseconds duration) {
    std::lock_guard lock(delays_mu_);
    held_until_ = std::chrono::steady_clock::now() + duration;
  }
  // From now on, bytes from the client that hold `text` (a command's name, say) reach the
  // server `delay` after they came, and that connection's later bytes behind them; an empty
  // text ends this. A command is taken to come in one read, as it does on loopback.
  void delay_requests_holding(std::string text, std::chrono::milliseconds delay) {
    if (text.empty()) return delay_requests_holding_any({}, delay);
    delay_requests_holding_any({std::move(text)}, delay);
  }
  // As above, for bytes that hold any of `texts`; none ends this.
  void delay_requests_holding_any(std::vector<std::string> texts, std::chrono::milliseconds delay) {
    std::lock_guard lock(delays_mu_);
    delayed_texts_ = std::move(texts);
    request_delay_ = delay;
  }

 private:
  struct Pair {
    explicit Pair(boost::asio::io_context& loop) : client(loop), server(loop) {}
    Tcp::socket client, server;
    std::array<char, 16384> to_server{}, to_client{};
    std::atomic<bool> silent{false};
  };

  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, Tcp::socket client) {
      if (ec) return;
      auto pair = std::make_shared<Pair>(loop_);
      pair->client = std::move(client);
      boost::system::error_code connect_failed;
      pair->server.connect(server_, connect_failed);
      if (!connect_failed) {
        ++accepted_;
        pairs_.push_back(pair);
        relay(pair, pair->client, pair->server, pair->to_server, requests_);
        relay(pair, pair->server, pair->client, pair->to_client, replies_);
      }
      accept_next();
    });
  }

  void relay(const std::shared_ptr<Pair>& pair, Tcp::socket& from, Tcp::socket& to, std::array<char, 16384>& buffer,
             const std::atomic<bool>& forwarding) {
    from.async_read_some(boost::asio::buffer(buffer), [this, pair, &from, &to, &buffer, &forwarding](
                                                          boost::system::error_code ec, size_t n) {
      if (!forwarding.load() || pair->silent.load()) {
        if (!ec) relay(pair, from, to, buffer, forwarding);
        return;
      }
      if (ec) {
        boost::system::error_code ignored;
        to.shutdown(Tcp::socket::shutdown_send, ignored);
        return;
      }
      auto pass_on = [this, pair, &from, &to, &buffer, &forwarding, n] {
        boost::asio::async_write(to, boost::asio::buffer(buffer.data(), n),
                                 [this, pair, &from, &to, &buffer, &forwarding](boost::system::error_code ec, size_t) {
                                   if (!ec) relay(pair, from, to, buffer, forwarding);
                                 });
      };
      auto due = passes_at(std::string_view(buffer.data(), n), &from == &pair->client);
      if (due <= std::chrono::steady_clock::now()) return pass_on();
      auto timer = std::make_shared<boost::asio::steady_timer>(loop_, due);
      timer->async_wait([timer, pass_on](boost::system::error_code) { pass_on(); });
    });
  }

  // When bytes read now may go on: at once, or when a hold or a request's delay is over.
  std::chrono::steady_clock::time_point passes_at(std::string_view bytes, bool from_client) {
    std::lock_guard lock(delays_mu_);
    auto due = std::max(std::chrono::steady_clock::now(), held_until_);
    for (const std::string& text : delayed_texts_) {
      if (from_client && bytes.find(text) != std::string_view::npos)
        due = std::max(due, std::chrono::steady_clock::now() + request_delay_);
    }
    return due;
  }

  void close_all() {
    for (auto& pair : pairs_) {
      boost::system::error_code ignored;
      pair->client.close(ignored);
      pair->server.close(ignored);
    }
    pairs_.clear();
  }

  Tcp::endpoint server_;
  boost::asio::io_context loop_;
  Tcp::acceptor acceptor_;
  std::list<std::shared_ptr<Pair>> pairs_;  // the loop's thread only, as the count below
  size_t accepted_ = 0;
  std::atomic<bool> requests_{true}, replies_{true};
  std::mutex delays_mu_;
  std::chrono::steady_clock::time_point held_until_;  // under delays_mu_, as the two below
  std::vector<std::string> delayed_texts_;
  std::chrono::milliseconds request_delay_{0};
  std::thread thread_;
};

}  // namespace zolk::test
