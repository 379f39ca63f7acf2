// A Redis server of the test's own on a spare loopback port, for tests that kill, restart,
// stall or reconfigure it (never the shared server on 6379). Every write is in its append-only
// file before the server answers, so a restart keeps what it acknowledged, as a durable
// deployment would; it may read a configuration of the test's besides. And a command to any
// server, beside the code under test.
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
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net_peers.h"
#include "platform/redis/single_connection.h"
#include "run_task.h"

extern char** environ;

namespace zolk::test {

class RedisServer {
 public:
  // `config` holds lines of a configuration file the server reads first
  // ("rename-command LPOS \"\"": a server without that command).
  explicit RedisServer(const std::vector<std::string>& config = {}) : port_(free_port()) {
    dir_ = (std::filesystem::temp_directory_path() / "zolk_redis_XXXXXX").string();
    if (!::mkdtemp(dir_.data())) throw std::runtime_error("cannot make a directory for redis-server");
    try {
      std::ofstream file(config_file());
      for (const std::string& line : config) file << line << "\n";
      if (!file.flush()) throw std::runtime_error("cannot write the configuration of redis-server");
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
    const std::string config = config_file();
    const char* argv[] = {"redis-server", config.c_str(), "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
                          "--dir", dir_.c_str(), "--appendonly", "yes", "--appendfsync", "always",
                          "--enable-debug-command", "local",  // DEBUG SLEEP: a stalled server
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

  std::string config_file() const { return dir_ + "/redis.conf"; }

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

// One command to the server at `url` over a connection of its own, beside the code under test:
// its reply, or a std::runtime_error. `limit` to connect and as much for the reply: the
// default outlasts the stalls tests make (DEBUG SLEEP).
inline platform::redis::Reply redis_command(const std::string& url, std::vector<std::string> args,
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto call = [](platform::redis::Url url, platform::redis::Command command,
                 std::chrono::milliseconds limit) -> boost::asio::awaitable<Result<platform::redis::Reply>> {
    Result<platform::redis::SingleConnection> connection = co_await platform::redis::SingleConnection::open(url, limit, limit);
    if (!connection) co_return std::move(connection).error();
    co_return co_await connection->execute(command);
  };
  Result<platform::redis::Reply> reply =
      run(call(platform::redis::parse_url(url).value(), platform::redis::Command(args), limit));
  if (!reply) throw std::runtime_error(reply.error().display());
  return std::move(*reply);
}

// The server at `url` asleep for `seconds` (DEBUG SLEEP from a thread of its own), as a server
// busy with a slow command or swapping is, from the constructor's return: it waits until a
// PING goes unanswered. The destructor waits for the server to wake.
class ServerStall {
 public:
  ServerStall(const std::string& url, double seconds)
      : sleeper_([url, seconds] {
          try {
            (void)redis_command(url, {"DEBUG", "SLEEP", std::to_string(seconds)});
          } catch (const std::runtime_error&) {  // the PINGs below find the server awake
          }
        }) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      try {
        (void)redis_command(url, {"PING"}, std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      } catch (const std::runtime_error&) {
        return;
      }
    }
    sleeper_.join();
    throw std::runtime_error("the server at " + url + " did not stall");
  }
  ~ServerStall() { sleeper_.join(); }
  ServerStall(const ServerStall&) = delete;
  ServerStall& operator=(const ServerStall&) = delete;

 private:
  std::thread sleeper_;
};

}  // namespace zolk::test
