// Test peers on loopback: servers that misbehave in a known way, and a helper that runs an
// awaitable to completion on a fresh loop. Shared by the network, Redis and cache tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace zolk::test {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// Runs `task` on a loop of its own on the calling thread and returns its value.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context loop;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(loop, store(std::move(task), &out), [&](std::exception_ptr e) { failure = e; });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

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
