// Test peers on loopback: servers that misbehave in a known way. Shared by the network,
// Redis, cache and service mesh tests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A server on loopback that serves each connection on a thread of its own with `serve`, in
// blocking I/O, until the call returns or the server goes: the destructor shuts every socket
// down, which ends every blocked call, and `stopping` tells a server that writes on its own.
class ThreadPerConnection {
 public:
  using Serve = std::function<void(Tcp::socket&, const std::atomic<bool>& stopping)>;

  explicit ThreadPerConnection(Serve serve)
      : serve_(std::move(serve)), acceptor_(loop_, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~ThreadPerConnection() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& s : sockets_) ::shutdown(s.native_handle(), SHUT_RDWR);
    }
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepting_.join();
    for (auto& t : serving_) t.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_all() {
    for (;;) {
      boost::system::error_code ec;
      Tcp::socket socket(loop_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      if (stopping_) return;  // checked under the lock, so that no connection escapes the shutdown
      sockets_.push_back(std::move(socket));
      serving_.emplace_back([this, s = &sockets_.back()] { serve_(*s, stopping_); });
    }
  }

  const Serve serve_;
  asio::io_context loop_;
  Tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::list<Tcp::socket> sockets_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

// A hostile server on loopback: it answers each connection, once the client has sent
// something, with `head` and then `body_bytes` filler bytes (`unit` repeated; `piece` should
// be a multiple of its size), written in pieces of `piece` bytes with `pause` between them
// for as long as the client takes them; then it ends its side of the connection and waits
// for the client to go. With a `greeting`, that is the answer to the client's first request
// (its AUTH, say), and the flood answers the second. Counts the body bytes written.
class Flooder {
 public:
  Flooder(std::string head, uint64_t body_bytes, size_t piece = 64 * 1024,
          std::chrono::milliseconds pause = std::chrono::milliseconds(0), std::string_view unit = "x",
          std::string greeting = "")
      : head_(std::move(head)), body_bytes_(body_bytes), piece_(piece), pause_(pause), unit_(unit),
        greeting_(std::move(greeting)),
        server_([this](Tcp::socket& socket, const std::atomic<bool>& stopping) { serve(socket, stopping); }) {}

  uint16_t port() const { return server_.port(); }
  uint64_t written() const { return written_.load(); }

 private:
  void serve(Tcp::socket& socket, const std::atomic<bool>& stopping) {
    boost::system::error_code ec;
    char request[4096];
    socket.read_some(asio::buffer(request), ec);
    if (!ec && !greeting_.empty()) {
      asio::write(socket, asio::buffer(greeting_), ec);
      if (!ec) socket.read_some(asio::buffer(request), ec);
    }
    if (!ec) asio::write(socket, asio::buffer(head_), ec);
    std::string filler;
    while (filler.size() < piece_) filler += unit_;
    filler.resize(piece_);
    for (uint64_t left = body_bytes_; !ec && left > 0 && !stopping;) {
      size_t n = asio::write(socket, asio::buffer(filler.data(), std::min<uint64_t>(left, piece_)), ec);
      written_ += n;
      left -= n;
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
    if (!ec) socket.shutdown(Tcp::socket::shutdown_send, ec);
    while (!ec) socket.read_some(asio::buffer(request), ec);
  }

  const std::string head_;
  const uint64_t body_bytes_;
  const size_t piece_;
  const std::chrono::milliseconds pause_;
  const std::string unit_;
  const std::string greeting_;
  std::atomic<uint64_t> written_{0};
  ThreadPerConnection server_;  // last: its threads use the members above until it goes
};

// The resident memory of this process, in bytes.
inline uint64_t resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return uint64_t(resident) * uint64_t(::sysconf(_SC_PAGESIZE));
}

// A free loopback port for a server the test starts itself (bound and released just before:
// another process may take it meanwhile, so never use it as a port that refuses).
inline uint16_t free_port() {
  asio::io_context loop;
  Tcp::acceptor probe(loop, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// A loopback port that refuses connections for as long as this lives: a socket bound to it
// that never listens. It is never given back, so no other process's listener can take it
// meanwhile; the socket sets no SO_REUSEADDR, which keeps everyone else's bind off it too.
class ClosedPort {
 public:
  ClosedPort() : socket_(loop_) {
    socket_.open(Tcp::v4());
    socket_.bind(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  uint16_t port() const { return socket_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  asio::io_context loop_;
  Tcp::socket socket_;
};

}  // namespace zolk::test
