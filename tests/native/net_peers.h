// Test peers on loopback: servers that misbehave in a known way. Shared by the network,
// Redis, cache and service mesh tests.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace zolk::test {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// A TCP listener on a free loopback port, served on a thread of its own. `Silent` accepts
// and then never reads or writes; `Closing` accepts and closes at once. Counts its accepts.
class Listener {
 public:
  enum class Mode { Silent, Closing };

  explicit Listener(Mode mode) : mode_(mode), acceptor_(loop_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept_next();
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~Listener() {
    asio::post(loop_, [this] {
      acceptor_.close();
      held_.clear();
    });
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, Tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      if (mode_ == Mode::Silent) held_.push_back(std::move(socket));
      accept_next();
    });
  }

  Mode mode_;
  asio::io_context loop_;
  Tcp::acceptor acceptor_;
  std::list<Tcp::socket> held_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound and released just before).
inline uint16_t closed_port() {
  asio::io_context loop;
  Tcp::acceptor probe(loop, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

}  // namespace zolk::test
