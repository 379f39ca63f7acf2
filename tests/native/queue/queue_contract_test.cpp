// One table of queue cases run over every backend: in-process, Redis (127.0.0.1:6379) and
// AMQP (RabbitMQ on 127.0.0.1:5672), each queue built through the backend choice the manager
// uses. Where the backends differ by design, the difference is a field of the backend's row:
// the in-process queue hands an unsettled message out once more and then forgets it, Redis
// and the in-process queue put a rejected message behind the waiting ones with its retry
// count raised while the broker requeues it unchanged, and each backend counts its own figures
// (AMQP's come from the broker, which has already pushed waiting messages to a subscription).
// What only one backend does (its stored form, its log lines, its failures) stays in that
// backend's own test file.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "child_test.h"
#include "interrupted_call.h"
#include "log_capture.h"
#include "platform/random.h"
#include "platform/runtime/timer.h"
#include "queue/backends/backend.h"
#include "run_task.h"
#include "tcp_proxy.h"

namespace zolk::queue {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::run;
using Clock = std::chrono::steady_clock;

// What the queue's figures read at three points of the statistics case.
struct Figures {
  uint64_t waiting;
  uint32_t consumers;
  uint32_t producers;
};

enum class Settle { Ack, Nack };

// Where a rejected message goes and what it carries.
enum class Requeue {
  BehindWaitingRetryRaised,  // at the tail, retry_count one higher
  ByTheBrokerUnchanged,      // the broker's order, the body as published
};

struct Row {
  const char* name;
  QueueBackendType type;
  const char* address;
  std::string (*queue_name)();
  // Whether a consumer's next receive hands its unsettled message out once more.
  bool redelivers_unsettled;
  // Whether a receive on an empty queue waits for a message, rather than answer nothing.
  bool receive_waits;
  Requeue requeue;
  // New; after three sends; after one consumer received one of the three.
  Figures fresh, sent_three, one_received;
  // The server's port and the address through a proxy on `port` in front of it, for the
  // cases that stall it; none for the in-process queue.
  uint16_t server_port;
  std::string (*address_through)(uint16_t port);
  // Whether the conservation case lets the link die without a reset (the relay silences the
  // connections it carries): AMQP's acknowledgements sent on a dead link are lost with it, and
  // the broker hands those messages out again, as at-least-once delivery allows.
  bool link_may_die;
  // Whether messages outlive the process that holds the queue (not in-process ones).
  bool outlives_the_process;
  // What the backend logs, under `log_target`, for a message a cut call may have lost without
  // knowing which: the text starts with this followed by the queue's name; none where it
  // never does so.
  const char* log_target;
  const char* unknown_loss_report;

  // Once one consumer has received everything and settled it.
  Figures drained() const { return {0, one_received.consumers, fresh.producers}; }
};

// Test names carry the backend's name; this keeps the row's bytes out of CTest's listing.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string unique(const char* prefix) { return prefix + std::to_string(platform::random_u64()); }

const Row kBackends[] = {
    {"InProcess", QueueBackendType::Memory, "memory://localhost", [] { return unique("contract-"); },
     true, false, Requeue::BehindWaitingRetryRaised, {0, 0, 1}, {3, 0, 1}, {2, 1, 1}, 0, nullptr, false, false, "", ""},
    {"Redis", QueueBackendType::Redis, "redis://127.0.0.1:6379/5", [] { return unique("zolk:test:contract:"); },
     false, true, Requeue::BehindWaitingRetryRaised, {0, 0, 0}, {3, 0, 0}, {2, 0, 0}, 6379,
     [](uint16_t port) { return "redis://127.0.0.1:" + std::to_string(port) + "/5"; }, true, true,
     "zolk::queue::backends::redis_backend", "The pop of a receive cut short on "},
    // No prefetch limit: a subscription takes every waiting message at once.
    {"Amqp", QueueBackendType::RabbitMQ, "amqp://guest:guest@127.0.0.1:5672/%2F", [] { return unique("zolk-contract-"); },
     false, true, Requeue::ByTheBrokerUnchanged, {0, 0, 0}, {3, 0, 0}, {0, 1, 0}, 5672,
     [](uint16_t port) { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port) + "/%2F"; }, false, true,
     "", ""},
};

QueueMessage message(uint8_t n) {
  QueueMessage m = QueueMessage::create({n, uint8_t(n + 1)});
  m.headers["n"] = std::to_string(n);
  return m;
}

class QueueContract : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    name_ = GetParam().queue_name();
    queue_ = ok(run(backends::backend_for(GetParam().type).open_queue(name_, GetParam().address)));
    producer_ = ok(run(queue_->create_producer()));
  }
  void TearDown() override {
    consumers_.clear();
    if (queue_) (void)run(queue_->destroy());
  }

  QueueConsumer& consumer(const std::string& id = "a") {
    consumers_.push_back(ok(run(queue_->create_consumer(id))));
    return *consumers_.back();
  }
  // One send per message, in order.
  void send(std::initializer_list<QueueMessage> messages) {
    for (const QueueMessage& m : messages) ASSERT_TRUE(run(producer_->send(m)).ok());
  }
  static QueueMessage receive(const QueueConsumer& c) {
    std::optional<QueueMessage> m = ok(run(c.receive()));
    if (!m) throw std::runtime_error("nothing received");
    return std::move(*m);
  }

  // One receive per settle in `how`, each message settled by its id in that order once all
  // are out, so that each settle finds them all handed out; a backend that hands an
  // unsettled message out once more holds one at a time, and settles each as it comes.
  std::vector<QueueMessage> receive_and_settle(const QueueConsumer& c, std::initializer_list<Settle> how) {
    std::vector<QueueMessage> received;
    auto settle = [&c](const QueueMessage& m, Settle way) {
      ASSERT_TRUE(run(way == Settle::Ack ? c.ack(m.id) : c.nack(m.id)).ok());
    };
    for (Settle way : how) {
      received.push_back(receive(c));
      if (GetParam().redelivers_unsettled) settle(received.back(), way);
    }
    if (!GetParam().redelivers_unsettled) {
      for (size_t i = 0; i < received.size(); ++i) settle(received[i], how.begin()[i]);
    }
    return received;
  }

  // The figures once they read `expected`, or the last reading after 5 s: the broker's
  // counts follow a publish or a delivery with a lag.
  QueueStats stats_reaching(Figures expected) {
    QueueStats want;
    want.queue_name = name_;
    want.message_count = expected.waiting;
    want.consumer_count = expected.consumers;
    want.producer_count = expected.producers;
    QueueStats got;
    for (Clock::time_point end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      got = ok(run(queue_->get_stats()));
      if (got == want) break;
    }
    EXPECT_EQ(got, want) << "waiting " << got.message_count << ", consumers " << got.consumer_count
                         << ", producers " << got.producer_count;
    return got;
  }

  int reports_of_unknown_losses(const test::LogCapture& log) const;

  std::string name_;
  std::shared_ptr<Queue> queue_;
  std::unique_ptr<QueueProducer> producer_;
  std::vector<std::unique_ptr<QueueConsumer>> consumers_;
};

TEST_P(QueueContract, MessagesArriveInSendOrderWithEveryField) {
  QueueMessage m1 = message(1), m2 = message(2), m3 = message(3), m4 = message(4);
  m2.retry_count = 2;
  m3.max_retries = 7;
  send({m1});
  ASSERT_TRUE(run(producer_->send_batch({m2, m3})).ok());
  ASSERT_TRUE(run(producer_->send_batch({})).ok());
  ASSERT_TRUE(run(producer_->send_multi({m4})).ok());
  QueueConsumer& c = consumer();
  for (const QueueMessage& sent : {m1, m2, m3, m4}) {
    QueueMessage got = receive(c);
    EXPECT_EQ(got, sent);
    ASSERT_TRUE(run(c.ack(got.id)).ok());
  }
  stats_reaching(GetParam().drained());
}

TEST_P(QueueContract, AnAcknowledgedMessageIsNotHandedOutAgain) {
  QueueMessage m1 = message(1), m2 = message(2);
  send({m1, m2});
  QueueConsumer& c = consumer();
  EXPECT_EQ(receive(c), m1);
  ASSERT_TRUE(run(c.ack(m1.id)).ok());
  EXPECT_EQ(receive(c), m2);
  ASSERT_TRUE(run(c.ack(m2.id)).ok());
  ASSERT_TRUE(run(c.ack(m2.id)).ok());  // settled already
  ASSERT_TRUE(run(c.ack("never-handed-out")).ok());
  EXPECT_EQ(stats_reaching(GetParam().drained()).message_count, 0u);
}

TEST_P(QueueContract, AnUnsettledMessageIsHandedOutOnceMoreOnlyInProcess) {
  QueueMessage m1 = message(1), m2 = message(2);
  send({m1, m2});
  QueueConsumer& c = consumer();
  EXPECT_EQ(receive(c), m1);
  EXPECT_EQ(receive(c), GetParam().redelivers_unsettled ? m1 : m2);
  if (GetParam().redelivers_unsettled) {
    EXPECT_EQ(receive(c), m2);  // and m1 is forgotten
  }
  ASSERT_TRUE(run(c.ack(m1.id)).ok());
  ASSERT_TRUE(run(c.ack(m2.id)).ok());
}

// A rejected message comes back on the same queue, even past its retry limit: no backend
// moves it to a dead-letter queue or drops it.
TEST_P(QueueContract, ARejectedMessageComesBackByTheBackendsRetryRule) {
  QueueMessage spent = message(1), waiting = message(2);
  spent.retry_count = 3;
  spent.max_retries = 3;
  send({spent, waiting});
  QueueConsumer& c = consumer();
  EXPECT_EQ(receive(c), spent);
  ASSERT_TRUE(run(c.nack(spent.id)).ok());
  ASSERT_TRUE(run(c.nack("never-handed-out")).ok());

  std::vector<QueueMessage> back;
  for (int i = 0; i < 2; ++i) {
    back.push_back(receive(c));
    ASSERT_TRUE(run(c.ack(back.back().id)).ok());
  }
  QueueMessage again = spent;
  if (GetParam().requeue == Requeue::BehindWaitingRetryRaised) {
    again.retry_count = 4;
    EXPECT_EQ(back, (std::vector<QueueMessage>{waiting, again}));
  } else {
    auto by_id = [](const QueueMessage& a, const QueueMessage& b) { return a.id < b.id; };
    std::sort(back.begin(), back.end(), by_id);
    std::vector<QueueMessage> expected = {waiting, again};
    std::sort(expected.begin(), expected.end(), by_id);
    EXPECT_EQ(back, expected);
  }
  EXPECT_EQ(stats_reaching(GetParam().drained()).message_count, 0u);
}

// Ids may repeat (a producer's retried send, two producers' ids): each settle of an id settles
// one message handed out under it, the oldest, so that neither is lost or settled twice.
TEST_P(QueueContract, EachSettleOfASharedIdSettlesOneMessageTheOldestFirst) {
  QueueMessage first = message(1), second = message(2);
  second.id = first.id;
  send({first, second});
  QueueConsumer& c = consumer();
  EXPECT_EQ(receive_and_settle(c, {Settle::Nack, Settle::Nack}), (std::vector<QueueMessage>{first, second}));
  std::vector<QueueMessage> back = receive_and_settle(c, {Settle::Ack, Settle::Nack});
  std::vector<QueueMessage> last = receive_and_settle(c, {Settle::Ack});
  if (GetParam().requeue == Requeue::BehindWaitingRetryRaised) {
    QueueMessage first_again = first, second_again = second;
    first_again.retry_count = second_again.retry_count = 1;
    EXPECT_EQ(back, (std::vector<QueueMessage>{first_again, second_again}));
    second_again.retry_count = 2;
    EXPECT_EQ(last, std::vector<QueueMessage>{second_again}) << "the ack settled the newer one";
  } else {
    // The backend's order: what came back first was delivered first, and the ack settled it.
    auto by_payload = [](const QueueMessage& a, const QueueMessage& b) { return a.payload < b.payload; };
    std::vector<QueueMessage> both = back;
    std::sort(both.begin(), both.end(), by_payload);
    EXPECT_EQ(both, (std::vector<QueueMessage>{first, second}));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(last, std::vector<QueueMessage>{back[1]}) << "the ack settled the newer one";
  }
  ASSERT_TRUE(run(c.ack(first.id)).ok());  // nothing left under the id
  EXPECT_EQ(stats_reaching(GetParam().drained()).message_count, 0u);
}

// A receive waiting on an empty queue ends at its call's interruption within the promised
// check period, and what is sent afterwards goes to the next receive, not to the one that
// gave up.
TEST_P(QueueContract, AnInterruptedReceiveEndsAndTheNextGetsWhatIsSentAfter) {
  QueueConsumer& c = consumer();
  test::Interrupted<std::optional<QueueMessage>> waited = test::interrupted_after(200ms, c.receive());
  if (GetParam().receive_waits) {
    ASSERT_FALSE(waited.result.ok());
    EXPECT_EQ(waited.result.error().text(), platform::runtime::kInterruptedCall);
  } else {
    EXPECT_EQ(ok(std::move(waited.result)), std::nullopt);
  }
  EXPECT_LT(waited.took, 1s);
  QueueMessage later = message(1);
  send({later});
  EXPECT_EQ(receive(c), later);
}

// At the top of its range a retry count stays there, whether the backend raises it or leaves
// it as it was: wrapped to 0 it would read as never retried.
TEST_P(QueueContract, ARetryCountAtTheTopOfItsRangeStaysThere) {
  QueueMessage worn = message(1);
  worn.retry_count = std::numeric_limits<uint32_t>::max();
  send({worn});
  QueueConsumer& c = consumer();
  EXPECT_EQ(receive(c), worn);
  ASSERT_TRUE(run(c.nack(worn.id)).ok());
  EXPECT_EQ(receive(c), worn);
  ASSERT_TRUE(run(c.ack(worn.id)).ok());
}

TEST_P(QueueContract, APausedConsumerAnswersAtOnceWithNothingUntilResumed) {
  QueueConsumer& c = consumer();
  ASSERT_TRUE(run(c.pause()).ok());
  QueueMessage m1 = message(1);
  send({m1});
  Clock::time_point start = Clock::now();
  EXPECT_EQ(ok(run(c.receive())), std::nullopt);
  EXPECT_EQ(ok(run(c.receive_multi(2))), (std::vector<std::optional<QueueMessage>>{std::nullopt, std::nullopt}));
  EXPECT_LT(Clock::now() - start, 1s) << "a paused receive does not wait for the queue";
  ASSERT_TRUE(run(c.pause()).ok());  // idempotent
  ASSERT_TRUE(run(c.resume()).ok());
  EXPECT_EQ(receive(c), m1);
  ASSERT_TRUE(run(c.ack(m1.id)).ok());
}

TEST_P(QueueContract, StatisticsFollowTheBackendsCounts) {
  const Row& b = GetParam();
  stats_reaching(b.fresh);
  send({message(1), message(2), message(3)});
  stats_reaching(b.sent_three);
  QueueConsumer& c = consumer();
  receive(c);
  stats_reaching(b.one_received);
  ASSERT_TRUE(run(queue_->purge()).ok());
  EXPECT_EQ(ok(run(queue_->get_stats())).message_count, 0u);
}

TEST_P(QueueContract, BatchReceiveTakesCountReceivesInTurn) {
  QueueMessage m1 = message(1), m2 = message(2);
  ASSERT_TRUE(run(producer_->send_batch({m1, m2})).ok());
  QueueConsumer& c = consumer();
  using Batch = std::vector<std::optional<QueueMessage>>;
  // The in-process second receive hands the unsettled first message out again.
  Batch expected = GetParam().redelivers_unsettled ? Batch{m1, m1} : Batch{m1, m2};
  EXPECT_EQ(ok(run(c.receive_multi(2))), expected);
  if (GetParam().redelivers_unsettled) {
    EXPECT_EQ(ok(run(c.receive_multi(1))), Batch{m2});
  }
  EXPECT_EQ(ok(run(c.receive_multi(0))), Batch{});
  ASSERT_TRUE(run(c.ack_multi({m1.id, m2.id})).ok());
  ASSERT_TRUE(run(c.ack_multi({})).ok());
  EXPECT_EQ(stats_reaching(GetParam().drained()).message_count, 0u);
}

// A batch cut short after it took messages, its next receive waiting on the empty queue, gives
// them back in their order, where the next receive finds them first. Old code dropped them:
// Redis held them under ids nobody was given; AMQP kept them unacknowledged and out of every
// consumer's reach.
TEST_P(QueueContract, ABatchCutShortGivesBackWhatItTookInOrder) {
  if (!GetParam().receive_waits) GTEST_SKIP() << "a receive on an empty queue answers at once: no batch waits";
  using CutBatch = std::function<bool(Task<Result<std::vector<std::optional<QueueMessage>>>>)>;
  const std::pair<const char*, CutBatch> ways[] = {
      // Late enough for a loaded machine to have delivered both messages to the batch.
      {"interrupted", [](auto batch) { return !test::interrupted_after(500ms, std::move(batch)).result.ok(); }},
      {"time-limited", [](auto batch) { return !run(platform::runtime::with_timeout(std::move(batch), 500ms)); }},
  };
  QueueConsumer& c = consumer();
  for (const auto& [name, cut] : ways) {
    SCOPED_TRACE(name);
    QueueMessage m1 = message(1), m2 = message(2);
    send({m1, m2});
    EXPECT_TRUE(cut(c.receive_multi(3))) << "the batch was not cut short";
    for (const QueueMessage& m : {m1, m2}) {
      std::optional<Result<std::optional<QueueMessage>>> got = run(platform::runtime::with_timeout(c.receive(), 6s));
      ASSERT_TRUE(got && got->ok() && got->value()) << "message " << int(m.payload[0]) << " was lost";
      EXPECT_EQ(*got->value(), m);
      ASSERT_TRUE(run(c.ack(m.id)).ok());
    }
  }
  EXPECT_EQ(stats_reaching(GetParam().drained()).message_count, 0u);
}

// A call given up at a random moment: its blocking call interrupted a random time after it
// began (heard at the loop's next check), or a random time limit around it ending it.
// How late a call returned after its cut, the latest so far.
class GivingUp {
 public:
  explicit GivingUp(uint64_t seed) : rng_(seed) {}

  template <class T>
  Result<T> call(Task<Result<T>> task, std::chrono::microseconds longest) {
    auto after = std::chrono::microseconds(rng_() % (longest.count() + 1));
    Clock::time_point start = Clock::now();
    std::optional<Result<T>> done;
    if (rng_() % 3 == 0) done.emplace(test::interrupted_after(after, std::move(task)).result);
    else done = run(platform::runtime::with_timeout(std::move(task), after));
    latest_ = std::max(latest_, Clock::now() - start - after);
    if (!done) return Error::other("the time limit ran out");
    return std::move(*done);
  }

  bool one_in(uint64_t n) { return rng_() % n == 0; }
  int below(int n) { return int(rng_() % uint64_t(n)); }
  std::chrono::milliseconds up_to(int ms) { return std::chrono::milliseconds(rng_() % (ms + 1)); }
  Clock::duration latest() const { return latest_; }

 private:
  std::mt19937_64 rng_;
  Clock::duration latest_{};
};

// Stalls the link to a server through `proxy` for 1-3 s at random moments, from a thread of
// its own, until stopped: a server busy or a network slow for a while.
class Stalls {
 public:
  Stalls(test::TcpProxy& proxy, uint64_t seed)
      : thread_([this, &proxy, seed](std::stop_token stop) {
          std::mt19937_64 rng(seed);
          for (int n = 0; n < kMost; ++n) {
            if (!pause(stop, std::chrono::milliseconds(300 + rng() % 1200))) return;
            auto hold = std::chrono::milliseconds(1000 + rng() % 2001);
            held_until_ = Clock::now() + hold;
            proxy.hold(hold);
            if (!pause(stop, hold)) return;
          }
        }) {}
  ~Stalls() { stop(); }
  // Stops stalling, and returns once the stall under way, if any, is over.
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::this_thread::sleep_until(held_until_);
  }

 private:
  static constexpr int kMost = 3;  // keeps the case's time in bounds
  static bool pause(std::stop_token& stop, Clock::duration length) {
    for (Clock::time_point end = Clock::now() + length; Clock::now() < end; std::this_thread::sleep_for(10ms))
      if (stop.stop_requested()) return false;
    return true;
  }
  Clock::time_point held_until_;  // the thread's until it is joined
  std::jthread thread_;
};

// How many times the backend said a cut call may have lost a message of this queue.
int QueueContract::reports_of_unknown_losses(const test::LogCapture& log) const {
  const Row& b = GetParam();
  if (*b.unknown_loss_report == 0) return 0;
  int reports = 0;
  for (const std::string& text : log.texts(platform::LogLevel::Error, b.log_target))
    reports += text.starts_with(b.unknown_loss_report + name_);
  return reports;
}

Task<std::tuple<Status, Status>> two_acks_at_once(const QueueConsumer& c, std::string id) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (c.ack(id) && c.ack(id));
}

// Receives, batches, settles and subscriptions given up at random moments while messages
// arrive, and where there is a server, while the link to it stalls for 1-3 s at random moments
// (a proxy holds what either side sends) and, where the row allows it, while the connections
// it carries die without a reset at random moments (the proxy silences them): each
// call either had no effect or keeps its effect, and returns within a second of being cut,
// whatever the server does. Every message ends acknowledged exactly once or still waiting in
// the queue, or is reported lost by a call that could not know what it took (a pop whose reply
// went into a dead link); a settle retried after a given-up one never settles twice, two acks
// of a shared id at once settle its two messages, the broker lists only the consumers the test
// holds, and the queue stays usable. A message is known by its payload; every third shares the
// id of the one before it, as a retried send's would.
TEST_P(QueueContract, CallsGivenUpAtRandomMomentsLoseNothingAndSettleNothingTwice) {
  const Row& b = GetParam();
  const uint64_t seed = platform::random_u64();
  SCOPED_TRACE("seed " + std::to_string(seed));
  GivingUp giving_up(seed);
  test::LogCapture log;
  constexpr int kMessages = 60;
  constexpr int kMostNacks = 4;  // a Redis nack waits a second before it pushes

  // The loop's endpoints reach the server through the proxy; the drain below does not, nor,
  // where the link dies, the producer, whose sends are not what this case cuts.
  std::optional<test::TcpProxy> proxy;
  std::shared_ptr<Queue> queue = queue_;
  std::unique_ptr<QueueProducer> producer_through;
  if (b.address_through) {
    proxy.emplace(b.server_port);
    queue = ok(run(backends::backend_for(b.type).open_queue(name_, b.address_through(proxy->port()))));
    if (!b.link_may_die) producer_through = ok(run(queue->create_producer()));
  }
  const QueueProducer& sender = producer_through ? *producer_through : *producer_;
  // Where the link may die, it may do so while a consumer is made: that consumer's opening
  // fails once its request limit has passed, and it is made again.
  auto new_consumer = [&](const std::string& id) -> const QueueConsumer* {
    for (int tries = 1;; ++tries) {
      Result<std::unique_ptr<QueueConsumer>> made = run(queue->create_consumer(id));
      if (made.ok() || !b.link_may_die || tries == 3) {
        consumers_.push_back(ok(std::move(made)));
        return consumers_.back().get();
      }
    }
  };

  std::vector<QueueMessage> messages;
  for (int n = 0; n < kMessages; ++n) {
    messages.push_back(message(uint8_t(n)));
    if (n % 3 == 2) messages.back().id = messages[n - 1].id;
  }
  std::vector<std::chrono::milliseconds> gaps;
  for (int n = 0; n < kMessages; ++n) gaps.push_back(giving_up.up_to(30));
  // Once in each quarter of the sends: the consumer then holds a connection only now and then.
  int link_dies_before[4];
  for (int quarter = 0; quarter < 4; ++quarter) link_dies_before[quarter] = (quarter * 4 + 1 + giving_up.below(3)) * kMessages / 16;
  std::optional<Stalls> stalls;
  if (proxy) stalls.emplace(*proxy, seed + 1);
  std::optional<Clock::time_point> link_died;  // last; the producer's until joined
  Status sending;
  std::jthread producer([&] {  // joined also when a check below ends the test early
    for (int n = 0; n < kMessages && sending.ok(); ++n) {
      std::this_thread::sleep_for(gaps[n]);
      bool link_dies = std::find(std::begin(link_dies_before), std::end(link_dies_before), n) != std::end(link_dies_before);
      if (link_dies && proxy && b.link_may_die) {
        proxy->silence_current();
        link_died = Clock::now();
      }
      sending = run(sender.send(messages[n]));
    }
  });

  std::set<uint8_t> acked;  // by this loop, each once
  std::map<std::string, QueueMessage> held;  // received, kept to be acked with its id's other message
  int nacks = 0;
  auto seen = [&](const QueueMessage& m) {
    EXPECT_FALSE(acked.count(m.payload[0])) << "message " << int(m.payload[0]) << " came back after its ack";
  };
  // A settle given up at random, then retried as it was: the retry finds the message settled
  // already, or settles it itself. An ack takes a broker's round trip, a nack up to its delay.
  auto settle = [&](const QueueConsumer& c, const QueueMessage& m, Settle how) {
    auto call = [&] { return how == Settle::Ack ? c.ack(m.id) : c.nack(m.id); };
    std::chrono::microseconds longest = how == Settle::Ack ? 300us : 1500ms;
    if (giving_up.call(call(), longest).ok()) return;
    ASSERT_TRUE(run(call()).ok());
  };
  auto settle_held = [&](const QueueConsumer& c) {
    for (auto& [id, m] : held) {
      settle(c, m, Settle::Ack);
      acked.insert(m.payload[0]);
    }
    held.clear();
  };
  // One receive, or (where an unsettled message is not handed out again) a batch of two or
  // three, given up at random.
  auto take = [&](const QueueConsumer& c) {
    std::vector<QueueMessage> taken;
    if (!b.redelivers_unsettled && giving_up.one_in(4)) {
      size_t count = 2 + giving_up.one_in(2);
      Result<std::vector<std::optional<QueueMessage>>> batch = giving_up.call(c.receive_multi(count), 60ms);
      if (batch.ok()) {
        for (std::optional<QueueMessage>& m : *batch)
          if (m) taken.push_back(std::move(*m));
      }
    } else if (Result<std::optional<QueueMessage>> got = giving_up.call(c.receive(), 40ms); got.ok() && *got) {
      taken.push_back(std::move(**got));
    }
    return taken;
  };

  const QueueConsumer* c = new_consumer("a");
  int stray = 0;
  Clock::time_point last_arrival = Clock::now();
  for (int round = 1; acked.size() < kMessages && Clock::now() - last_arrival < 4s; ++round) {
    if (round % 25 == 0) {
      // A new consumer; first a subscription given up as it is made, dropped if it was made.
      settle_held(*c);
      consumers_.clear();
      (void)giving_up.call(queue->create_consumer("stray-" + std::to_string(++stray)), 3ms);
      c = new_consumer("a");
    }
    for (QueueMessage& m : take(*c)) {
      last_arrival = Clock::now();
      seen(m);
      if (auto other = held.find(m.id); other != held.end()) {
        auto [first, second] = run(two_acks_at_once(*c, m.id));
        ASSERT_TRUE(first.ok() && second.ok());
        acked.insert(other->second.payload[0]);
        acked.insert(m.payload[0]);
        held.erase(other);
      } else if (!b.redelivers_unsettled && m.payload[0] % 3 != 0 && held.empty()) {
        held.emplace(m.id, std::move(m));
      } else if (nacks < kMostNacks && giving_up.one_in(6)) {
        ++nacks;
        settle(*c, m, Settle::Nack);
      } else {
        settle(*c, m, Settle::Ack);
        acked.insert(m.payload[0]);
        settle_held(*c);
      }
    }
  }
  producer.join();
  ASSERT_TRUE(sending.ok()) << sending.error().display();
  settle_held(*c);
  if (stalls) stalls->stop();
  consumers_.clear();
  EXPECT_LT(giving_up.latest(), 1s) << "a call cut short returned this long after its cut";

  // What is left waits in the queue, each message once. What a call cut short left to its
  // client is finished by now, or within the wait of the drain's first receives; where the
  // link died, within the limits of the work it held (a pop's 10 s, then a put-back push's
  // first 10 s wait, its fence and its retry), after which a message not found must have been
  // reported. Until then an empty receive (its own wait run out) does not end the look.
  QueueConsumer& drainer = consumer();
  std::set<uint8_t> waiting;
  auto missing = [&] {
    int count = 0;
    for (int n = 0; n < kMessages; ++n) count += acked.count(uint8_t(n)) + waiting.count(uint8_t(n)) == 0;
    return count;
  };
  // Receives until none comes within `quiet`, or, before `keep_looking_until`, until nothing is
  // missing any more.
  auto drain = [&](Clock::duration quiet, Clock::time_point keep_looking_until) {
    while (missing() > 0 || Clock::now() >= keep_looking_until) {
      const Clock::duration wait = std::max(quiet, keep_looking_until - Clock::now());
      std::optional<Result<std::optional<QueueMessage>>> got = run(platform::runtime::with_timeout(drainer.receive(), wait));
      if (!got) return;
      std::optional<QueueMessage> m = ok(std::move(*got));
      if (!m && Clock::now() < keep_looking_until) continue;
      if (!m) return;
      seen(*m);
      EXPECT_TRUE(waiting.insert(m->payload[0]).second) << "message " << int(m->payload[0]) << " waited twice";
      ASSERT_TRUE(run(drainer.ack(m->id)).ok());
    }
  };
  drain(2s, Clock::now());
  if (missing() > 0 && link_died) drain(0s, *link_died + 25s);
  for (int n = 0; n < kMessages; ++n)
    EXPECT_LE(acked.count(uint8_t(n)) + waiting.count(uint8_t(n)), 1u) << "message " << n << " was received twice";
  EXPECT_LE(missing(), reports_of_unknown_losses(log)) << "messages lost without a report";
  stats_reaching(b.drained());

  QueueMessage last = message(200);
  send({last});
  EXPECT_EQ(receive(drainer), last);
  ASSERT_TRUE(run(drainer.ack(last.id)).ok());
}

// Receives cut at random moments on sixteen consumers at once (more than the Redis background's
// bound of connections to one server), round after round while messages arrive and the link
// stalls for 1-3 s at random moments, beside a second server (a relay gone silent) on which as
// many receives were cut: every message is received once or still waiting, or reported lost,
// and what the cut calls left is finished soon after the link is well. Old Redis code shared
// eight connections among all servers and let a cut pop's unblocker hold one through the
// put-back of what its pop took: the silent server's pops held them for their 10 s, and pops
// whose unblock came too late held them for good, messages and all.
TEST_P(QueueContract, ManyReceivesCutAtOnceBesideASilentServerLoseNothing) {
  const Row& b = GetParam();
  if (!b.address_through) GTEST_SKIP() << "no server";
  const uint64_t seed = platform::random_u64();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kConsumers = 16, kRounds = 6, kMessages = 48;
  test::LogCapture log;
  test::TcpProxy proxy(b.server_port), silent(b.server_port);
  std::shared_ptr<Queue> queue = ok(run(backends::backend_for(b.type).open_queue(name_, b.address_through(proxy.port()))));
  const std::string silent_name = name_ + "-silent";
  std::shared_ptr<Queue> silent_queue =
      ok(run(backends::backend_for(b.type).open_queue(silent_name, b.address_through(silent.port()))));
  std::vector<std::unique_ptr<QueueConsumer>> consumers, on_silent;
  for (int n = 0; n < kConsumers; ++n) {
    consumers.push_back(ok(run(queue->create_consumer("c" + std::to_string(n)))));
    on_silent.push_back(ok(run(silent_queue->create_consumer("s" + std::to_string(n)))));
  }
  silent.go_silent();
  for (auto& c : on_silent) ASSERT_FALSE(run(platform::runtime::with_timeout(c->receive(), 20ms)));

  std::vector<QueueMessage> messages;
  for (int n = 0; n < kMessages; ++n) messages.push_back(message(uint8_t(n)));
  std::optional<Stalls> stalls(std::in_place, proxy, seed + 1);
  Status sending;
  std::jthread producer([&] {
    std::mt19937_64 rng(seed + 2);
    for (int n = 0; n < kMessages && sending.ok(); ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
      sending = run(producer_->send(messages[n]));
    }
  });
  // Each consumer's thread cuts its receives (and its acks not) at random moments; a message it
  // got is acknowledged and noted.
  std::vector<std::vector<int>> acked(kConsumers);
  std::atomic<int64_t> latest_us{0};
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < kConsumers; ++n) {
      threads.emplace_back([&, n] {
        GivingUp giving_up(seed + 10 + n);
        for (int round = 0; round < kRounds; ++round) {
          Result<std::optional<QueueMessage>> got = giving_up.call(consumers[n]->receive(), 400ms);
          if (got.ok() && *got) {
            if (run(consumers[n]->ack((*got)->id)).ok()) acked[n].push_back((*got)->payload[0]);
          }
        }
        int64_t late = std::chrono::duration_cast<std::chrono::microseconds>(giving_up.latest()).count();
        for (int64_t was = latest_us; late > was && !latest_us.compare_exchange_weak(was, late);) {
        }
      });
    }
  }
  producer.join();
  ASSERT_TRUE(sending.ok()) << sending.error().display();
  stalls.reset();
  consumers.clear();
  EXPECT_LT(latest_us.load(), 1000000) << "a call cut short returned this long after its cut";

  // The link well again, what the cut receives left lands within the drain's first waits.
  std::multiset<int> received;
  for (const auto& one : acked) received.insert(one.begin(), one.end());
  QueueConsumer& drainer = consumer();
  for (;;) {
    std::optional<Result<std::optional<QueueMessage>>> got = run(platform::runtime::with_timeout(drainer.receive(), 3s));
    if (!got || !got->ok() || !got->value()) break;
    received.insert(got->value()->payload[0]);
    ASSERT_TRUE(run(drainer.ack(got->value()->id)).ok());
  }
  int missing = 0;
  for (int n = 0; n < kMessages; ++n) {
    EXPECT_LE(received.count(n), 1u) << "message " << n << " was received twice";
    missing += received.count(n) == 0;
  }
  EXPECT_LE(missing, reports_of_unknown_losses(log)) << "messages not back";
  on_silent.clear();
  silent_queue.reset();
  (void)run(ok(run(backends::backend_for(b.type).open_queue(silent_name, b.address)))->destroy());
}

// The lines a process of the exit case writes on its standard error: "acked <payload>" for
// each message it acknowledged, and what the library reports as a warning or an error.
void report_to_stderr(platform::LogLevel level, std::string_view target, std::string_view text) {
  if (level < platform::LogLevel::Warn) return;
  std::string line = std::string(target) + ": " + std::string(text) + "\n";
  (void)!::write(2, line.data(), line.size());
}

void say_acked(const QueueMessage& m) {
  std::string line = "acked " + std::to_string(m.payload[0]) + "\n";
  (void)!::write(2, line.data(), line.size());
}

// The payload of the message the first process of the exit case sends itself; the next
// ones' follow.
constexpr uint8_t kLateMessage = 100;

// Run by the exit case in a process of its own, for the row named in its environment: receives
// and batches cut short at random moments, each message received acknowledged ("acked
// <payload>" on standard error); then, the queue empty, a cut receive, the consumer's link
// stalled and a message sent ("late <id>"), right before the process leaves main.
TEST(QueueContractExitChild, DISABLED_CutsCallsThenLeavesMain) {
  const std::string backend = std::getenv("ZOLK_TEST_BACKEND"), name = std::getenv("ZOLK_TEST_QUEUE");
  const Row* row = std::find_if(std::begin(kBackends), std::end(kBackends), [&](const Row& r) { return r.name == backend; });
  ASSERT_NE(row, std::end(kBackends));
  platform::set_log_sink(&report_to_stderr);
  GivingUp giving_up(std::stoull(std::getenv("ZOLK_TEST_SEED")));
  // Left running past main, where what the process still finishes goes through it.
  auto* proxy = new test::TcpProxy(row->server_port);
  std::shared_ptr<Queue> queue =
      ok(run(backends::backend_for(row->type).open_queue(name, row->address_through(proxy->port()))));
  std::unique_ptr<QueueConsumer> consumer = ok(run(queue->create_consumer("a")));
  auto settle = [&](const std::optional<QueueMessage>& m) {
    if (!m) return;
    ASSERT_TRUE(run(consumer->ack(m->id)).ok());
    say_acked(*m);
  };
  auto receive = [&](std::chrono::microseconds longest) {
    Result<std::optional<QueueMessage>> got = giving_up.call(consumer->receive(), longest);
    if (got) settle(*got);
  };
  for (int round = 0; round < 6; ++round) {
    if (!giving_up.one_in(3)) {
      receive(2ms);
    } else if (Result<std::vector<std::optional<QueueMessage>>> batch = giving_up.call(consumer->receive_multi(2), 2ms)) {
      for (const std::optional<QueueMessage>& m : *batch) settle(m);
    }
  }
  // The queue empty, a receive cut while it waits, its link stalled for a moment, and a message
  // sent at once, which the wait the cut call left on the server takes, right before main
  // returns: what the process learns of it comes after main.
  std::shared_ptr<Queue> direct = ok(run(backends::backend_for(row->type).open_queue(name, row->address)));
  std::unique_ptr<QueueProducer> producer = ok(run(direct->create_producer()));
  for (;;) {
    std::optional<Result<std::optional<QueueMessage>>> got =
        run(platform::runtime::with_timeout(consumer->receive(), 300ms));
    if (!got || !got->ok() || !got->value()) break;
    settle(got->value());
  }
  proxy->hold(300ms);
  QueueMessage late = message(uint8_t(std::stoi(std::getenv("ZOLK_TEST_LATE"))));
  std::string line = "late " + late.id + "\n";
  (void)!::write(2, line.data(), line.size());
  ASSERT_TRUE(run(producer->send(late)).ok());
}

// Processes, one after another, that exit right after calls cut short, with messages waiting
// for them and one sent as each leaves: every message ends acknowledged once or still waiting,
// or is named by its id in what the library reported: none is gone in silence. Old Redis code ended the
// background's work at once as the process exited, dropping the message its last cut pop had
// taken without a word.
TEST_P(QueueContract, CallsCutJustBeforeTheProcessExitsLoseNothingInSilence) {
  const Row& b = GetParam();
  if (!b.outlives_the_process) GTEST_SKIP() << "the queue ends with its process";
  const uint64_t seed = platform::random_u64();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kMessages = 12;
  constexpr int kProcesses = 3;
  std::vector<QueueMessage> messages;
  for (int n = 0; n < kMessages; ++n) {
    messages.push_back(message(uint8_t(n)));
    send({messages.back()});
  }
  std::multiset<int> acked;
  std::string said, reports;  // all the processes said; what the library said
  for (int process = 0; process < kProcesses; ++process) {
    std::filesystem::path err =
        std::filesystem::temp_directory_path() / ("zolk_contract_exit_" + std::to_string(::getpid()));
    int status = test::ChildTest("QueueContractExitChild.DISABLED_CutsCallsThenLeavesMain",
                                 {"ZOLK_TEST_BACKEND=" + std::string(b.name), "ZOLK_TEST_QUEUE=" + name_,
                                  "ZOLK_TEST_SEED=" + std::to_string(seed + process),
                                  "ZOLK_TEST_LATE=" + std::to_string(kLateMessage + process)},
                                 {.file = err})
                     .wait(30s);
    std::stringstream text;
    text << std::ifstream(err).rdbuf();
    std::filesystem::remove(err);
    said += text.str();
    ASSERT_NE(status, -1) << "a process did not end within 30 s of its start; it said:\n" << text.str();
    EXPECT_TRUE(test::exited_cleanly(status)) << text.str();
    messages.push_back(message(uint8_t(kLateMessage + process)));
    for (std::string line; std::getline(text, line);) {
      if (line.starts_with("acked ")) acked.insert(std::stoi(line.substr(6)));
      else if (line.starts_with("late ")) messages.back().id = line.substr(5);  // as the process made it
      else reports += line + "\n";
    }
  }
  QueueConsumer& drainer = consumer();
  std::multiset<int> waiting;
  for (;;) {
    std::optional<Result<std::optional<QueueMessage>>> got = run(platform::runtime::with_timeout(drainer.receive(), 2s));
    if (!got || !got->ok() || !got->value()) break;
    waiting.insert(got->value()->payload[0]);
    ASSERT_TRUE(run(drainer.ack(got->value()->id)).ok());
  }
  for (const QueueMessage& m : messages) {
    int n = m.payload[0];
    size_t found = acked.count(n) + waiting.count(n);
    EXPECT_LE(found, 1u) << "message " << n << " came twice; the processes said:\n" << said;
    if (found == 0) {
      EXPECT_NE(reports.find(m.id), std::string::npos)
          << "message " << n << " was lost in silence; the processes said:\n" << said;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, QueueContract, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zolk::queue
