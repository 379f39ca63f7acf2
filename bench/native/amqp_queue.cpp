// The AMQP queue against a bare rabbitmq-c loop with publisher confirms, on the RabbitMQ at
// 127.0.0.1:5672, each side on a fresh durable queue of its own. Three timings per round:
//   sequential   10,000 sends one after another, each done when the broker confirms it;
//   64 in flight 10,000 sends by 64 tasks on one producer (the bare loop keeps a window of
//                64 unconfirmed publishes);
//   consume      the 10,000 messages of the sequential run consumed, read back into messages
//                and acknowledged one by one.
// Messages are persistent, in their JSON form. zolk runs every call as a coroutine handed to
// its connection's I/O thread; the bare loop calls rabbitmq-c and the JSON writer and reader
// directly on one thread. Interleaved rounds; prints the medians and the ratios zolk/peer.
// `--zolk-once` prints one round's zolk times in seconds (sequential, 64 in flight), for
// bench/amqp_queue.py, which compares them with pika.
//
//   cmake -S . -B build/bench -G Ninja -DZOLK_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python
//   cmake --build build/bench --target bench_amqp_queue && build/bench/bench_amqp_queue
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/runtime/loop.h"
#include "platform/runtime/task_group.h"
#include "queue/backends/amqp.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using zolk::queue::QueueMessage;
using zolk::queue::QueueProducer;

constexpr int kMessages = 10000;
constexpr int kInFlight = 64;
constexpr const char* kBroker = "amqp://guest:guest@127.0.0.1:5672/%2F";

struct Times {
  double sequential = 0, in_flight = 0, consume = 0;
};

std::vector<QueueMessage> make_messages() {
  std::vector<QueueMessage> out;
  for (int i = 0; i < kMessages; ++i) {
    std::string text = "message number " + std::to_string(i);
    out.push_back(QueueMessage::create(std::vector<uint8_t>(text.begin(), text.end())));
  }
  return out;
}

std::string queue_name() { return "zolk-bench-" + std::to_string(zolk::platform::random_u64()); }

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
  }
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One of the tasks in flight: every kInFlight-th message from `first` on, one after another.
asio::awaitable<void> send_share(const QueueProducer* producer, const std::vector<QueueMessage>* messages, size_t first) {
  for (size_t i = first; i < messages->size(); i += kInFlight) check((co_await producer->send((*messages)[i])).ok(), "send");
}

asio::awaitable<void> zolk_round(const std::vector<QueueMessage>* messages, Times* times) {
  using zolk::queue::backends::RabbitMQQueue;
  auto queue = co_await RabbitMQQueue::open(queue_name(), kBroker);
  check(queue.ok(), "open the queue");
  auto producer = std::move(co_await queue.value()->create_producer()).value();

  auto start = Clock::now();
  for (const QueueMessage& m : *messages) check((co_await producer->send(m)).ok(), "send");
  times->sequential = since(start);

  start = Clock::now();
  auto consumer = co_await queue.value()->create_consumer("bench");
  check(consumer.ok(), "consume");
  for (int i = 0; i < kMessages; ++i) {
    auto got = co_await consumer.value()->receive();
    check(got.ok() && got.value(), "receive");
    check((co_await consumer.value()->ack(got.value()->id)).ok(), "ack");
  }
  times->consume = since(start);

  start = Clock::now();
  {
    zolk::platform::runtime::TaskGroup group(co_await asio::this_coro::executor);
    for (size_t first = 0; first < kInFlight; ++first) group.spawn(send_share(producer.get(), messages, first));
    co_await group.wait_all();
  }
  times->in_flight = since(start);
  check((co_await queue.value()->destroy()).ok(), "delete");
}

Times time_zolk(const std::vector<QueueMessage>& messages) {
  asio::io_context loop(1);
  Times times;
  asio::co_spawn(loop, zolk_round(&messages, &times), asio::detached);
  zolk::platform::runtime::drive(loop);  // as a blocking call runs its loop
  return times;
}

void check_reply(amqp_connection_state_t conn, const char* what) {
  check(amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL, what);
}

// The bare confirmed loop: one channel in confirm mode, publishes and the broker's acks.
class Bare {
 public:
  Bare() : conn_(amqp_new_connection()), name_(queue_name()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    check(amqp_socket_open(socket, "127.0.0.1", 5672) == AMQP_STATUS_OK, "connect");
    check(amqp_login(conn_, "/", 0, 131072, 60, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
              AMQP_RESPONSE_NORMAL,
          "login");
    amqp_channel_open(conn_, 1);
    check_reply(conn_, "channel");
    amqp_confirm_select(conn_, 1);
    check_reply(conn_, "confirm.select");
    queue_ = amqp_cstring_bytes(name_.c_str());
    amqp_queue_declare(conn_, 1, queue_, 0, 1, 0, 0, amqp_empty_table);
    check_reply(conn_, "declare");
    properties_._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    properties_.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  }
  ~Bare() {
    amqp_queue_delete(conn_, 1, queue_, 0, 0);
    check_reply(conn_, "delete");
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  void publish(const QueueMessage& m) {
    std::string body = zolk::queue::to_json(m).value();
    check(amqp_basic_publish(conn_, 1, amqp_empty_bytes, queue_, 0, 0, &properties_,
                             amqp_bytes_t{body.size(), body.data()}) == AMQP_STATUS_OK,
          "publish");
    ++published_;
  }
  // Waits for the broker's next ack; the number of publishes confirmed so far. The broker
  // confirms one queue's publishes in order, so an ack settles every tag up to its own.
  uint64_t wait_for_ack() {
    for (;;) {
      amqp_frame_t frame;
      check(amqp_simple_wait_frame(conn_, &frame) == AMQP_STATUS_OK, "wait for a confirm");
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      check(frame.payload.method.id == AMQP_BASIC_ACK_METHOD, "confirm");
      auto* ack = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      confirmed_ = ack->multiple ? ack->delivery_tag : confirmed_ + 1;
      amqp_maybe_release_buffers(conn_);
      return confirmed_;
    }
  }

  double sequential(const std::vector<QueueMessage>& messages) {
    auto start = Clock::now();
    for (const QueueMessage& m : messages) {
      publish(m);
      while (wait_for_ack() < published_) {
      }
    }
    return since(start);
  }

  double in_flight(const std::vector<QueueMessage>& messages) {
    auto start = Clock::now();
    size_t next = 0;
    while (confirmed_ < published_ || next < messages.size()) {
      while (next < messages.size() && published_ - confirmed_ < kInFlight) publish(messages[next++]);
      wait_for_ack();
    }
    return since(start);
  }

  double consume() {
    auto start = Clock::now();
    amqp_basic_consume(conn_, 1, queue_, amqp_cstring_bytes("bench"), 0, 0, 0, amqp_empty_table);
    check_reply(conn_, "consume");
    for (int i = 0; i < kMessages; ++i) {
      amqp_envelope_t envelope;
      amqp_maybe_release_buffers(conn_);
      check(amqp_consume_message(conn_, &envelope, nullptr, 0).reply_type == AMQP_RESPONSE_NORMAL, "receive");
      auto body = static_cast<const char*>(envelope.message.body.bytes);
      check(zolk::queue::message_from_json({body, envelope.message.body.len}).ok(), "decode");
      check(amqp_basic_ack(conn_, 1, envelope.delivery_tag, 0) == AMQP_STATUS_OK, "ack");
      amqp_destroy_envelope(&envelope);
    }
    amqp_basic_cancel(conn_, 1, amqp_cstring_bytes("bench"));
    check_reply(conn_, "cancel");
    return since(start);
  }

 private:
  amqp_connection_state_t conn_;
  std::string name_;
  amqp_bytes_t queue_;
  amqp_basic_properties_t properties_;
  uint64_t published_ = 0, confirmed_ = 0;
};

Times time_bare(const std::vector<QueueMessage>& messages) {
  Bare bare;
  Times times;
  times.sequential = bare.sequential(messages);
  times.consume = bare.consume();
  times.in_flight = bare.in_flight(messages);
  return times;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, const std::vector<double>& z, const std::vector<double>& p) {
  std::printf("%-32s zolk %8.1f ms, bare rabbitmq-c %8.1f ms, ratio of the medians zolk/peer = %.2fx\n", what,
              median(z) * 1e3, median(p) * 1e3, median(z) / median(p));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<QueueMessage> messages = make_messages();
  if (argc > 1 && std::strcmp(argv[1], "--zolk-once") == 0) {
    Times t = time_zolk(messages);
    std::printf("%.6f %.6f\n", t.sequential, t.in_flight);
    return 0;
  }
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<double> zs, ps, zf, pf, zc, pc;
  for (int round = 0; round < rounds; ++round) {
    // Alternating which side goes first, so neither always meets a warmer broker.
    Times z, p;
    if (round % 2 == 0) {
      z = time_zolk(messages);
      p = time_bare(messages);
    } else {
      p = time_bare(messages);
      z = time_zolk(messages);
    }
    zs.push_back(z.sequential);
    ps.push_back(p.sequential);
    zf.push_back(z.in_flight);
    pf.push_back(p.in_flight);
    zc.push_back(z.consume);
    pc.push_back(p.consume);
  }
  std::printf("%d messages, %d rounds, confirmed publishes:\n", kMessages, rounds);
  report("sends one after another", zs, ps);
  report("sends 64 in flight", zf, pf);
  report("consume and ack", zc, pc);
}
