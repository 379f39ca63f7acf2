// A Redis server of the test's own on a spare loopback port, for tests that kill and restart
// it (never the shared server on 6379). Every write is in its append-only file before the
// server answers, so a restart keeps what it acknowledged, as a durable deployment would.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "net_peers.h"

extern char** environ;

namespace zolk::test {

class RedisServer {
 public:
  RedisServer() : port_(closed_port()) {
    dir_ = (std::filesystem::temp_directory_path() / "zolk_redis_XXXXXX").string();
    if (!::mkdtemp(dir_.data())) throw std::runtime_error("cannot make a directory for redis-server");
    try {
      start();
    } catch (...) {  // no destructor runs for a constructor that throws
      kill_and_remove();
      throw;
    }
  }
  ~RedisServer() { kill_and_remove(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Starts the server on the same port and waits until it answers PING: a restarted server
  // accepts connections while it still loads its append-only file, and refuses commands then.
  void start() {
    const std::string port = std::to_string(port_);
    const char* argv[] = {"redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
                          "--dir", dir_.c_str(), "--appendonly", "yes", "--appendfsync", "always",
                          "--logfile", "/dev/null", "--daemonize", "no", nullptr};
    if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("cannot start redis-server");
    for (int i = 0; i < 250 && !answering(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!answering()) throw std::runtime_error("redis-server did not start on port " + port);
  }

  // SIGKILL: no goodbye to connected clients, as when a server's host dies.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void kill_and_remove() {
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool answering() const {
    asio::io_context loop;
    Tcp::socket socket(loop);
    boost::system::error_code ec;
    socket.connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    if (ec) return false;
    const timeval limit{1, 0};  // a bounded wait for the answer
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer(std::string_view("PING\r\n")), ec);
    char reply[7] = {};
    if (!ec) asio::read(socket, asio::buffer(reply, 7), ec);
    return !ec && std::string_view(reply, 7) == "+PONG\r\n";
  }

  uint16_t port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace zolk::test
