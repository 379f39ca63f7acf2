// Helpers of the AMQP queue tests (amqp_queue_test.cpp, amqp_confirm_test.cpp,
// amqp_interrupt_test.cpp), against the RabbitMQ on 127.0.0.1:5672: unique queue names deleted
// afterwards, pika as the other side (amqp_peer.py), shell commands, holding a connection's
// I/O thread, and closing the test's own connections from the broker.
#pragma once

#include <amqp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "platform/amqp/connection.h"
#include "platform/random.h"
#include "queue/backends/amqp.h"
#include "run_task.h"

namespace zolk::queue::backends::amqp_test {

inline constexpr const char* kBroker = "amqp://guest:guest@127.0.0.1:5672/%2F";

inline std::string unique_name() { return "zolk-amqp-test-" + std::to_string(platform::random_u64()); }

// Runs a shell command, feeding it `input`, and returns its output. One that fails, cannot
// start or runs past 30 s fails the test there and then: a peer that could not publish would
// otherwise leave a receive waiting for a message that never comes.
inline std::string run(const std::string& command, const std::string& input = "") {
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string line = "timeout 30 sh -c " + quoted + (input.empty() ? "" : " <<'EOF'\n" + input + "EOF\n");
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot start " + command);
  std::string out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (int status = ::pclose(pipe); status != 0)
    throw std::runtime_error(command + " failed (wait status " + std::to_string(status) + "): " + out);
  return out;
}

inline std::string peer(const std::string& args, const std::string& input = "") {
  static const std::string python = ZOLK_TEST_DATA_DIR "/../../.venv/bin/python";
  static const std::string script = ZOLK_TEST_DATA_DIR "/../native/queue/amqp_peer.py";
  return run(python + " " + script + " " + args, input);
}

inline QueueMessage message(std::string text) {
  QueueMessage m = QueueMessage::create(std::vector<uint8_t>(text.begin(), text.end()));
  m.headers["kind"] = "test";
  return m;
}

inline std::shared_ptr<RabbitMQQueue> open_queue(const std::string& name, const std::string& uri = kBroker) {
  Result<std::shared_ptr<RabbitMQQueue>> queue = test::run(RabbitMQQueue::open(name, uri));
  EXPECT_TRUE(queue.ok()) << queue.error().display();
  return queue.ok() ? std::move(queue).value() : nullptr;
}

// open_queue through a connection whose short time-out is what the test is about (a confirm's,
// say). That time-out also bounds each reply of the login and the declaration, which a loaded
// broker may answer later: an open that runs past it is not under test, and is tried again
// for up to 20 s.
inline std::shared_ptr<RabbitMQQueue> open_queue_patiently(const std::string& name, const std::string& uri) {
  Result<std::shared_ptr<RabbitMQQueue>> queue = test::run(RabbitMQQueue::open(name, uri));
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !queue.ok() && std::chrono::steady_clock::now() < end;)
    queue = test::run(RabbitMQQueue::open(name, uri));
  EXPECT_TRUE(queue.ok()) << queue.error().display();
  return queue.ok() ? std::move(queue).value() : nullptr;
}

// Deletes the broker queue at the end of a test, through a connection of its own.
struct QueueCleanup {
  std::string name;
  ~QueueCleanup() {
    if (auto queue = test::run(RabbitMQQueue::open(name, kBroker)); queue.ok()) (void)test::run(queue.value()->destroy());
  }
};

inline std::string error_of(const Status& s) { return s.ok() ? "success" : s.error().display(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "success" : r.error().display();
}

inline QueueMessage receive(const QueueConsumer& consumer) {
  Result<std::optional<QueueMessage>> got = test::run(consumer.receive());
  EXPECT_TRUE(got.ok() && got.value()) << error_of(got);
  return got.ok() && got.value() ? *got.value() : QueueMessage();
}

// The local port of a connection, which names it in rabbitmqctl's list.
inline uint16_t local_port(platform::amqp::Connection& connection) {
  auto port = std::make_shared<std::promise<uint16_t>>();  // outlives a wait that gives up
  connection.post([port](platform::amqp::Session& session) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(amqp_get_sockfd(session.raw()), reinterpret_cast<sockaddr*>(&address), &size);
    port->set_value(ntohs(address.sin_port));
  });
  std::future<uint16_t> answer = port->get_future();
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("the connection's I/O thread did not answer");
  return answer.get();
}

// Holds a connection's I/O thread in a piece of work from construction until release (at the
// latest 10 s later), so that what is handed to the thread meanwhile waits: a busy thread, or
// a broker whose answer is still on its way.
class HeldIoThread {
 public:
  explicit HeldIoThread(platform::amqp::Connection& connection) {
    auto entered = std::make_shared<std::promise<void>>();
    connection.post([entered, released = released_.get_future().share()](platform::amqp::Session&) {
      entered->set_value();
      released.wait_for(std::chrono::seconds(10));
    });
    if (entered->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      throw std::runtime_error("the connection's I/O thread did not take the work");
  }
  ~HeldIoThread() { release(); }
  HeldIoThread(const HeldIoThread&) = delete;
  HeldIoThread& operator=(const HeldIoThread&) = delete;

  void release() {
    if (!released_once_) released_.set_value();
    released_once_ = true;
  }

 private:
  std::promise<void> released_;
  bool released_once_ = false;
};

// Has the broker close the connections coming from these local ports (and only those: the
// broker is shared with other tests), all at once. Returns how many it found.
inline size_t close_from_broker(const std::set<uint16_t>& ports) {
  std::istringstream lines(run("rabbitmqctl -q list_connections pid name"));
  std::string line, commands;
  size_t found = 0;
  while (std::getline(lines, line)) {
    for (uint16_t port : ports) {
      if (line.find("127.0.0.1:" + std::to_string(port) + " ->") == std::string::npos) continue;
      commands += "rabbitmqctl -q close_connection '" + line.substr(0, line.find('\t')) + "' 'closed by the test' & ";
      ++found;
    }
  }
  if (found > 0) run("( " + commands + "wait )");
  return found;
}

}  // namespace zolk::queue::backends::amqp_test
