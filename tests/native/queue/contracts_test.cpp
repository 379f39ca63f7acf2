// The default batch operations of the producer and consumer contracts, over endpoints that
// fail, throw or wait on demand.
#include "queue/contracts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "platform/runtime/timer.h"
#include "run_task.h"

namespace zolk::queue {
namespace {

using namespace std::chrono_literals;
using test::run;

// Records every call; the call numbered `fail_at` (from 1) fails.
struct Recorder {
  int fail_at = 0;
  mutable int calls = 0;
  mutable std::vector<std::string> seen;

  Status next(std::string what) const {
    if (++calls == fail_at) return Error::other("call " + std::to_string(calls) + " failed");
    seen.push_back(std::move(what));
    return {};
  }
};

class RecordingProducer final : public QueueProducer {
 public:
  explicit RecordingProducer(int fail_at) { log.fail_at = fail_at; }
  Task<Status> send(QueueMessage m) const override { co_return log.next(m.id); }
  Task<Status> send_batch(std::vector<QueueMessage>) const override { co_return Status{}; }
  Recorder log;
};

// Odd receives find nothing; even ones a message with the call's number as its payload. The
// receive numbered `wait_at` first waits 10 s, or until it is cancelled; the one numbered
// `throw_at` throws.
class RecordingConsumer final : public QueueConsumer {
 public:
  explicit RecordingConsumer(int fail_at, int wait_at = 0, int throw_at = 0) : wait_at_(wait_at), throw_at_(throw_at) {
    log.fail_at = fail_at;
  }
  Task<Result<std::optional<QueueMessage>>> receive() const override {
    if (log.calls + 1 == wait_at_) co_await platform::runtime::sleep_for(10s);
    if (log.calls + 1 == throw_at_) throw std::runtime_error("receive threw");
    Status s = log.next("receive");
    if (!s.ok()) co_return std::move(s).error();
    if (log.calls % 2) co_return std::optional<QueueMessage>();
    co_return std::optional<QueueMessage>(message(log.calls));
  }
  Task<Status> ack(std::string_view id) const override { co_return log.next(std::string(id)); }
  Task<Status> nack(std::string_view) const override { co_return Status{}; }
  Task<Status> pause() const override { co_return Status{}; }
  Task<Status> resume() const override { co_return Status{}; }
  void give_back(std::vector<QueueMessage> taken) const override {
    given_back.insert(given_back.end(), taken.begin(), taken.end());
  }

  // The same message for a number, every time.
  static QueueMessage message(int n) {
    QueueMessage m = QueueMessage::create({uint8_t(n)});
    m.id = "m" + std::to_string(n);
    m.timestamp = {};
    return m;
  }

  Recorder log;
  mutable std::vector<QueueMessage> given_back;

 private:
  int wait_at_, throw_at_;
};

TEST(QueueContractsTest, SendMultiSendsCopiesInOrderAndStopsAtTheFirstFailure) {
  std::vector<QueueMessage> batch = {QueueMessage::create({1}), QueueMessage::create({2}), QueueMessage::create({3})};
  RecordingProducer all(0);
  EXPECT_TRUE(run(all.send_multi(batch)).ok());
  EXPECT_EQ(all.log.seen, (std::vector<std::string>{batch[0].id, batch[1].id, batch[2].id}));
  EXPECT_EQ(batch[0].payload, std::vector<uint8_t>{1});  // the caller keeps its messages

  RecordingProducer second_fails(2);
  Status s = run(second_fails.send_multi(batch));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "call 2 failed");
  EXPECT_EQ(second_fails.log.seen, std::vector<std::string>{batch[0].id});
  EXPECT_EQ(second_fails.log.calls, 2);

  RecordingProducer none(1);
  EXPECT_TRUE(run(none.send_multi({})).ok());
  EXPECT_EQ(none.log.calls, 0);
}

TEST(QueueContractsTest, ReceiveMultiKeepsEmptyEntriesInOrder) {
  RecordingConsumer c(0);
  auto got = std::move(run(c.receive_multi(3))).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0]);
  EXPECT_EQ(got[1]->payload, std::vector<uint8_t>{2});
  EXPECT_FALSE(got[2]);
  EXPECT_TRUE(std::move(run(c.receive_multi(0))).value().empty());
  EXPECT_EQ(c.log.calls, 3);
  EXPECT_TRUE(c.given_back.empty());
}

// However a batch ends early, the messages it took go back in their order, and it ends with
// the failure or the exception that ended it; cut short, even its last receive's message goes
// back, since a time limit drops what the batch returns after it ran out.
TEST(QueueContractsTest, ABatchEndedEarlyGivesBackWhatItTookInOrder) {
  struct Case {
    const char* name;
    int fail_at, wait_at, throw_at;
    size_t count;
    const char* outcome;
  };
  const Case cases[] = {
      {"a receive fails", 5, 0, 0, 6, "call 5 failed"},
      {"a receive throws", 0, 0, 5, 6, "receive threw"},
      {"cut short while a receive waits", 0, 5, 0, 6, "cut short"},
      {"cut short in the last receive, which takes a message", 0, 4, 0, 4, "cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConsumer consumer(c.fail_at, c.wait_at, c.throw_at);
    std::string outcome;
    try {
      if (c.wait_at) {
        auto limited = run(platform::runtime::with_timeout(consumer.receive_multi(c.count), 200ms));
        outcome = limited ? "not cut" : "cut short";
      } else {
        auto got = run(consumer.receive_multi(c.count));
        outcome = got.ok() ? "ok" : got.error().display();
      }
    } catch (const std::runtime_error& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(consumer.given_back, (std::vector<QueueMessage>{RecordingConsumer::message(2), RecordingConsumer::message(4)}));
  }
}

TEST(QueueContractsTest, AbsurdReceiveCountReservesNothingUpFront) {
  RecordingConsumer first_fails(1);
  auto r = run(first_fails.receive_multi(std::numeric_limits<size_t>::max()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "call 1 failed");
}

TEST(QueueContractsTest, AckMultiAcknowledgesInOrderAndStopsAtTheFirstFailure) {
  RecordingConsumer c(0);
  EXPECT_TRUE(run(c.ack_multi({"a", "b"})).ok());
  EXPECT_EQ(c.log.seen, (std::vector<std::string>{"a", "b"}));
  RecordingConsumer first_fails(1);
  EXPECT_EQ(run(first_fails.ack_multi({"a", "b"})).error().display(), "call 1 failed");
  EXPECT_EQ(first_fails.log.calls, 1);
  RecordingConsumer none(1);
  EXPECT_TRUE(run(none.ack_multi({})).ok());
  EXPECT_EQ(none.log.calls, 0);
}

}  // namespace
}  // namespace zolk::queue
