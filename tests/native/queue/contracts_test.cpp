// The default batch operations of the producer and consumer contracts, over endpoints that
// fail on demand.
#include "queue/contracts.h"

#include <gtest/gtest.h>

#include <limits>

#include "run_task.h"

namespace zolk::queue {
namespace {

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

class RecordingConsumer final : public QueueConsumer {
 public:
  explicit RecordingConsumer(int fail_at) { log.fail_at = fail_at; }
  Task<Result<std::optional<QueueMessage>>> receive() const override {
    Status s = log.next("receive");
    if (!s.ok()) co_return std::move(s).error();
    if (log.calls % 2) co_return std::optional<QueueMessage>();
    co_return std::optional<QueueMessage>(QueueMessage::create({uint8_t(log.calls)}));
  }
  Task<Status> ack(std::string_view id) const override { co_return log.next(std::string(id)); }
  Task<Status> nack(std::string_view) const override { co_return Status{}; }
  Task<Status> pause() const override { co_return Status{}; }
  Task<Status> resume() const override { co_return Status{}; }
  Recorder log;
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

TEST(QueueContractsTest, ReceiveMultiKeepsEmptyEntriesAndDropsEverythingOnFailure) {
  RecordingConsumer c(0);
  auto got = std::move(run(c.receive_multi(3))).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0]);
  EXPECT_EQ(got[1]->payload, std::vector<uint8_t>{2});
  EXPECT_FALSE(got[2]);
  EXPECT_TRUE(std::move(run(c.receive_multi(0))).value().empty());
  EXPECT_EQ(c.log.calls, 3);

  RecordingConsumer third_fails(3);
  auto failed = run(third_fails.receive_multi(5));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "call 3 failed");
  EXPECT_EQ(third_fails.log.calls, 3);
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
