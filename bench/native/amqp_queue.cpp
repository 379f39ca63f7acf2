// The AMQP queue against a bare rabbitmq-c loop, on the RabbitMQ at 127.0.0.1:5672: 10,000
// messages published (persistent, their JSON form), then consumed, read back into messages
// and acknowledged one by one, each side on a fresh queue of its own. zolk runs every call as
// a coroutine handed to its connection's I/O thread; the bare loop calls rabbitmq-c and the
// JSON writer and reader directly on one thread.
// Interleaved rounds; prints the medians and the ratio zolk/peer. `--zolk-once` prints one
// zolk time in seconds, for bench/amqp_queue.py, which compares it with pika.
//
//   cmake -S . -B build/bench -G Ninja -DZOLK_BENCH=ON -DPython_EXECUTABLE=.venv/bin/python
//   cmake --build build/bench --target bench_amqp_queue && build/bench/bench_amqp_queue
#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/random.h"
#include "platform/runtime/loop.h"
#include "queue/backends/amqp.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using zolk::queue::QueueMessage;

constexpr int kMessages = 10000;
constexpr const char* kBroker = "amqp://guest:guest@127.0.0.1:5672/%2F";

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

asio::awaitable<void> zolk_round(const std::vector<QueueMessage>* messages, double* seconds) {
  using zolk::queue::backends::RabbitMQQueue;
  std::string name = queue_name();
  auto queue = co_await RabbitMQQueue::open(name, kBroker);
  check(queue.ok(), "open the queue");
  auto producer = std::move(co_await queue.value()->create_producer()).value();
  auto start = Clock::now();
  for (const QueueMessage& m : *messages) check((co_await producer->send(m)).ok(), "send");
  auto consumer = co_await queue.value()->create_consumer("bench");
  check(consumer.ok(), "consume");
  for (int i = 0; i < kMessages; ++i) {
    auto got = co_await consumer.value()->receive();
    check(got.ok() && got.value(), "receive");
    check((co_await consumer.value()->ack(got.value()->id)).ok(), "ack");
  }
  *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  check((co_await queue.value()->destroy()).ok(), "delete");
}

double time_zolk(const std::vector<QueueMessage>& messages) {
  asio::io_context loop(1);
  double seconds = 0;
  asio::co_spawn(loop, zolk_round(&messages, &seconds), asio::detached);
  zolk::platform::runtime::drive(loop);  // as a blocking call runs its loop
  return seconds;
}

void check_reply(amqp_connection_state_t conn, const char* what) {
  check(amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL, what);
}

double time_bare(const std::vector<QueueMessage>& messages) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  check(amqp_socket_open(socket, "127.0.0.1", 5672) == AMQP_STATUS_OK, "connect");
  check(amqp_login(conn, "/", 0, 131072, 60, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
            AMQP_RESPONSE_NORMAL,
        "login");
  amqp_channel_open(conn, 1);
  check_reply(conn, "channel");
  std::string name = queue_name();
  amqp_bytes_t queue = amqp_cstring_bytes(name.c_str());
  amqp_queue_declare(conn, 1, queue, 0, 1, 0, 0, amqp_empty_table);
  check_reply(conn, "declare");

  auto start = Clock::now();
  amqp_basic_properties_t properties;
  properties._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  for (const QueueMessage& m : messages) {
    std::string body = zolk::queue::to_json(m).value();
    check(amqp_basic_publish(conn, 1, amqp_empty_bytes, queue, 0, 0, &properties,
                             amqp_bytes_t{body.size(), body.data()}) == AMQP_STATUS_OK,
          "publish");
  }
  amqp_basic_consume(conn, 1, queue, amqp_cstring_bytes("bench"), 0, 0, 0, amqp_empty_table);
  check_reply(conn, "consume");
  for (int i = 0; i < kMessages; ++i) {
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(conn);
    check(amqp_consume_message(conn, &envelope, nullptr, 0).reply_type == AMQP_RESPONSE_NORMAL, "receive");
    auto body = static_cast<const char*>(envelope.message.body.bytes);
    check(zolk::queue::message_from_json({body, envelope.message.body.len}).ok(), "decode");
    check(amqp_basic_ack(conn, 1, envelope.delivery_tag, 0) == AMQP_STATUS_OK, "ack");
    amqp_destroy_envelope(&envelope);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  amqp_queue_delete(conn, 1, queue, 0, 0);
  check_reply(conn, "delete");
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<QueueMessage> messages = make_messages();
  if (argc > 1 && std::strcmp(argv[1], "--zolk-once") == 0) {
    std::printf("%.6f\n", time_zolk(messages));
    return 0;
  }
  std::vector<double> z, p;
  for (int round = 0; round < 7; ++round) {
    z.push_back(time_zolk(messages));
    p.push_back(time_bare(messages));
  }
  std::printf("publish, then consume and ack, %d messages: zolk %.1f ms, bare rabbitmq-c %.1f ms, "
              "median ratio zolk/peer = %.2fx\n",
              kMessages, median(z) * 1e3, median(p) * 1e3, median(z) / median(p));
}
