// The Redis queue while its server dies and comes back, stalls, or refuses to take entries
// back, on servers of the tests' own: calls during an outage fail with Redis errors at once,
// the next calls after the restart succeed on the same endpoints, and no message sent before
// the outage is lost, the one handed out and not yet acknowledged included, nor one whose nack
// failed. A call cut short while the server stalls returns at once, and what it took lands in
// the list once, whenever the server answers, also after its consumer is gone. A cut pop whose
// link goes silent holds no later work and is reported; one cut just before the process exits
// is finished by the exit's drain, in a forked worker's own queue too, and so is a give-back
// whose server pauses writes into the drain.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "child_test.h"
#include "interrupted_call.h"
#include "log_capture.h"
#include "net_peers.h"
#include "platform/runtime/timer.h"
#include "queue/backends/redis.h"
#include "queue/backends/redis_endpoints.h"
#include "queue/backends/redis_put_back.h"
#include "redis_server.h"
#include "run_task.h"
#include "tcp_proxy.h"

namespace zolk::queue::backends {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::run;
using Clock = std::chrono::steady_clock;

QueueMessage message(uint8_t n) { return QueueMessage::create({n}); }

int64_t length(const std::string& url, const std::string& key) {
  return test::redis_command(url, {"LLEN", key}).integer().value();
}

// The list's length once it reads `expected`, or the last reading after `wait`.
int64_t length_reaching(const std::string& url, const std::string& key, int64_t expected, Clock::duration wait) {
  Clock::time_point end = Clock::now() + wait;
  for (;; std::this_thread::sleep_for(10ms)) {
    int64_t now = length(url, key);
    if (now == expected || Clock::now() >= end) return now;
  }
}

// A call cut short `after` it began: its blocking call interrupted (heard at the loop's next
// check), or a time limit around it. What it returned, and how long after the cut.
struct Cut {
  Status outcome;
  Clock::duration late;  // from the cut to the return
};
enum class CutBy { Interruption, TimeLimit };

template <class T>
Cut cut_short(Task<Result<T>> call, Clock::duration after, CutBy by) {
  Clock::time_point start = Clock::now();
  Status outcome;
  if (by == CutBy::Interruption) {
    Result<T> r = test::interrupted_after(after, std::move(call)).result;
    if (!r) outcome = std::move(r).error();
  } else {
    std::optional<Result<T>> r = run(platform::runtime::with_timeout(std::move(call), after));
    outcome = !r ? Status(Error::other("the time limit ran out")) : r->ok() ? Status{} : Status(r->error());
  }
  return {std::move(outcome), Clock::now() - start - after};
}

TEST(RedisQueueOutageTest, NothingSentIsLostAcrossAServerRestart) {
  test::RedisServer server;
  RedisQueue queue("zolk:test:queue:outage", platform::redis::parse_url(server.url()).value());
  auto producer = ok(run(queue.create_producer()));
  auto consumer = ok(run(queue.create_consumer("c")));
  std::vector<QueueMessage> sent = {message(1), message(2), message(3)};
  for (const QueueMessage& m : sent) ASSERT_TRUE(run(producer->send(m)).ok());
  std::optional<QueueMessage> held = ok(run(consumer->receive()));
  ASSERT_EQ(held, sent[0]);

  server.kill();
  Clock::time_point start = Clock::now();
  Status during = run(producer->send(message(9)));
  ASSERT_FALSE(during.ok());
  EXPECT_TRUE(during.error().display().starts_with("Redis error: ")) << during.error().display();
  Result<std::optional<QueueMessage>> taken = run(consumer->receive());
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().display().starts_with("Redis error: ")) << taken.error().display();
  EXPECT_LT(Clock::now() - start, 2s);

  server.start();
  QueueMessage after = message(4);
  ASSERT_TRUE(run(producer->send(after)).ok());
  EXPECT_EQ(ok(run(consumer->receive())), sent[1]);
  EXPECT_EQ(ok(run(consumer->receive())), sent[2]);
  EXPECT_EQ(ok(run(consumer->receive())), after);
  EXPECT_TRUE(run(consumer->ack(held->id)).ok());
  EXPECT_EQ(ok(run(queue.get_stats())).message_count, 0u);
}

// A nack that cannot push its entry back keeps it as the oldest held under its id, ahead of an
// entry handed out under the same id after it, so the next nacks bring both back in turn.
TEST(RedisQueueOutageTest, AFailedNackKeepsItsEntryOldestUnderItsId) {
  test::RedisServer server;
  RedisQueue queue("zolk:test:queue:outage-nack", platform::redis::parse_url(server.url()).value());
  auto producer = ok(run(queue.create_producer()));
  auto consumer = ok(run(queue.create_consumer("c")));
  QueueMessage first = message(1), second = message(2);
  second.id = first.id;
  ASSERT_TRUE(run(producer->send_batch({first, second})).ok());
  ASSERT_EQ(ok(run(consumer->receive())), first);
  ASSERT_EQ(ok(run(consumer->receive())), second);

  server.kill();
  EXPECT_FALSE(run(consumer->nack(first.id)).ok());
  server.start();
  ASSERT_TRUE(run(consumer->nack(first.id)).ok());
  ASSERT_TRUE(run(consumer->nack(first.id)).ok());
  first.retry_count = second.retry_count = 1;
  EXPECT_EQ(ok(run(consumer->receive())), first);
  EXPECT_EQ(ok(run(consumer->receive())), second);
}

// A receive cut short while the server is stalled returns at once, and the message its BLPOP
// takes when the server wakes comes back to the head of the list, also when the server refuses
// it at first (out of memory) and the consumer is dropped meanwhile. Old code gave the pop
// 500 ms, then closed its connection and lost the message, or kept a refused one in the
// consumer, lost with it.
TEST(RedisQueueOutageTest, AReceiveCutShortOnAStalledServerReturnsAtOnceAndLosesNothing) {
  struct Case {
    const char* name;
    CutBy by;
    bool refused_until_dropped;
  };
  const Case cases[] = {
      {"interrupted", CutBy::Interruption, false},
      {"time-limited", CutBy::TimeLimit, false},
      {"refused back until its consumer is gone", CutBy::Interruption, true},
  };
  test::RedisServer server;
  const std::string key = "zolk:test:queue:stalled-receive";
  RedisQueue queue(key, platform::redis::parse_url(server.url()).value());
  auto producer = ok(run(queue.create_producer()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueMessage m = message(1);
    ASSERT_TRUE(run(producer->send(m)).ok());
    auto consumer = ok(run(queue.create_consumer("c")));
    if (c.refused_until_dropped) test::redis_command(server.url(), {"CONFIG", "SET", "maxmemory", "1"});
    {
      test::ServerStall stall(server.url(), 1.2);
      Cut cut = cut_short(consumer->receive(), 100ms, c.by);
      EXPECT_FALSE(cut.outcome.ok());
      EXPECT_LT(cut.late, 1s);
      if (c.refused_until_dropped) consumer.reset();
    }
    if (c.refused_until_dropped) {
      EXPECT_EQ(length_reaching(server.url(), key, 1, 300ms), 0) << "the server takes nothing";
      test::redis_command(server.url(), {"CONFIG", "SET", "maxmemory", "0"});
      consumer = ok(run(queue.create_consumer("c")));
    }
    ASSERT_EQ(length_reaching(server.url(), key, 1, 8s), 1) << "the message is back";
    EXPECT_EQ(ok(run(consumer->receive())), m);
    ASSERT_TRUE(run(consumer->ack(m.id)).ok());
  }
}

// A receive cut short whose message goes back over a link that holds the push longer than the
// request limit: the late reply is awaited, not taken as a refusal, so the message lands once,
// and the receive returned at once. Old code waited for that reply inside the receive (and,
// past its limit, kept the message while the server pushed it too).
TEST(RedisQueueOutageTest, APutBackWhoseReplyComesPastTheRequestLimitLandsOnce) {
  test::RedisServer server;
  test::TcpProxy proxy(server.port());
  const std::string key = "zolk:test:queue:late-put-back";
  RedisQueue queue(key, platform::redis::parse_url("redis://127.0.0.1:" + std::to_string(proxy.port())).value());
  auto producer = ok(run(queue.create_producer()));
  auto consumer = ok(run(queue.create_consumer("c")));
  QueueMessage m = message(1);
  ASSERT_TRUE(run(producer->send(m)).ok());
  proxy.delay_requests_holding("LPUSH", 6s);
  {
    test::ServerStall stall(server.url(), 1.0);  // the pop waits on it past the cut
    Cut cut = cut_short(consumer->receive(), 50ms, CutBy::TimeLimit);
    EXPECT_FALSE(cut.outcome.ok());
    EXPECT_LT(cut.late, 1s);
  }
  ASSERT_EQ(length_reaching(server.url(), key, 1, 10s), 1) << "the message is back";
  proxy.delay_requests_holding("", 0ms);
  EXPECT_EQ(ok(run(consumer->receive())), m);
  ASSERT_TRUE(run(consumer->ack(m.id)).ok());
  EXPECT_EQ(length_reaching(server.url(), key, 1, 300ms), 0) << "pushed twice";
}

// A nack cut short while its push waits on a stalled server returns at once; the push lands
// once the server wakes, and the message stays held until then, so a second nack of its id
// puts nothing back. Old code returned only when the server answered.
TEST(RedisQueueOutageTest, ANackCutShortInItsPushReturnsAtOnceAndThePushLandsOnce) {
  test::RedisServer server;
  const std::string key = "zolk:test:queue:stalled-nack";
  RedisQueue queue(key, platform::redis::parse_url(server.url()).value());
  auto producer = ok(run(queue.create_producer()));
  auto consumer = ok(run(queue.create_consumer("c")));
  for (CutBy by : {CutBy::Interruption, CutBy::TimeLimit}) {
    SCOPED_TRACE(by == CutBy::Interruption ? "interrupted" : "time-limited");
    QueueMessage m = message(1);
    ASSERT_TRUE(run(producer->send(m)).ok());
    ASSERT_EQ(ok(run(consumer->receive())), m);
    {
      test::ServerStall stall(server.url(), 2.5);  // over the nack's 1 s wait and its push
      Cut cut = cut_short(consumer->nack(m.id), 1200ms, by);
      EXPECT_FALSE(cut.outcome.ok());
      EXPECT_LT(cut.late, 1s);
      ASSERT_TRUE(run(consumer->nack(m.id)).ok());  // finds the message claimed: waits only
    }
    ASSERT_EQ(length_reaching(server.url(), key, 1, 5s), 1) << "the push landed";
    m.retry_count = 1;
    EXPECT_EQ(ok(run(consumer->receive())), m);
    ASSERT_TRUE(run(consumer->ack(m.id)).ok());
    EXPECT_EQ(length_reaching(server.url(), key, 1, 300ms), 0) << "pushed twice";
  }
}

// An entry the server still refuses when the background ends is reported as an error naming
// its message: never dropped in silence.
TEST(RedisQueueOutageTest, AnEntryStillRefusedWhenTheBackgroundEndsIsReportedWithItsId) {
  test::RedisServer server;
  test::LogCapture log;
  const std::string key = "zolk:test:queue:refused-at-the-end";
  platform::redis::Url url = platform::redis::parse_url(server.url()).value();
  RedisQueue queue(key, url);
  QueueMessage m = message(1);
  ASSERT_TRUE(run(ok(run(queue.create_producer()))->send(m)).ok());
  test::redis_command(server.url(), {"CONFIG", "SET", "maxmemory", "1"});
  {
    platform::redis::Background background;
    EndpointConnection connection = ok(run(EndpointConnection::open(url, EndpointConnection::Requests::Blocking)));
    RedisQueueConsumer consumer(key, url, std::move(connection), background);
    ASSERT_EQ(ok(run(consumer.receive())), m);
    consumer.give_back({m});
    for (Clock::time_point end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (!log.texts(platform::LogLevel::Warn, "zolk::queue::backends::redis_backend").empty()) break;
    }
  }
  std::vector<std::string> warned = log.texts(platform::LogLevel::Warn, "zolk::queue::backends::redis_backend");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("Putting message " + m.id + " back in " + key + " was refused, and is tried again until "
                            "the server takes it: OOM command not allowed", 0), 0u) << warned[0];
  // The drain tries until its end: a push refused at once is most often answered by then, but
  // one sent in its last moment is still unanswered, and its outcome unknown.
  const std::vector<std::string> reported = log.texts(platform::LogLevel::Error, "zolk::queue::backends::redis_backend");
  const std::vector<std::string> not_put_back = {"Message " + m.id + " was not put back in " + key +
                                                 " before the Redis background ended"};
  const std::vector<std::string> in_doubt = {"Message " + m.id + " may or may not have been put back in " + key +
                                             ": the Redis background ended before the server answered a push of "
                                             "it, which may have landed or may still land"};
  EXPECT_TRUE(reported == not_put_back || reported == in_doubt) << ::testing::PrintToString(reported);
  EXPECT_EQ(length(server.url(), key), 0);
}

// A Redis stand-in for a push that lands while its reply is lost, and whose entry another
// consumer takes at once: it tells a client id and a run, takes the first push and closes its
// connection unanswered, ends nothing on CLIENT KILL (the push has run already), finds no entry
// with LPOS and refuses every later push (out of memory). One thread per connection, blocking
// I/O; each command comes in one read, as on loopback.
class PushTaker {
 public:
  // What becomes of the connections made once a push came: served as before, or closed as they
  // come (a server going down), and counted.
  enum class Later { Served, Closed };
  explicit PushTaker(Later later = Later::Served) : later_(later) {}

  std::string url() const { return "redis://127.0.0.1:" + std::to_string(server_.port()); }
  bool push_came_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return pushed_.wait_for(lock, limit, [this] { return pushes_ > 0; });
  }
  int closed_connections() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // The first command name the request holds decides: an entry's text comes after it. Nothing
  // when the connection is to be closed unanswered.
  std::optional<std::string> answer(std::string_view request) {
    auto holds = [request](std::string_view name) { return request.find(name) != std::string_view::npos; };
    if (holds("LPUSH") || holds("RPUSH")) {
      std::lock_guard lock(mu_);
      pushed_.notify_all();
      if (pushes_++ == 0) return std::nullopt;
      return "-OOM command not allowed when used memory > 'maxmemory'.\r\n";
    }
    if (holds("LPOS")) return "$-1\r\n";
    if (holds("KILL")) return "+OK\r\n";
    if (holds("ID")) return ":7\r\n";
    if (holds("INFO")) return "$18\r\nrun_id:the-one-run\r\n";
    return "+OK\r\n";
  }

  void serve(test::Tcp::socket& socket) {
    {
      std::lock_guard lock(mu_);
      if (later_ == Later::Closed && pushes_ > 0) {
        ++closed_;
        ::shutdown(socket.native_handle(), SHUT_RDWR);
        return;
      }
    }
    char request[65536];
    for (boost::system::error_code ec; !ec;) {
      size_t n = socket.read_some(boost::asio::buffer(request), ec);
      if (ec) return;
      std::optional<std::string> reply = answer(std::string_view(request, n));
      if (!reply) {
        ::shutdown(socket.native_handle(), SHUT_RDWR);
        return;
      }
      boost::asio::write(socket, boost::asio::buffer(*reply), ec);
    }
  }

  const Later later_;
  std::mutex mu_;
  std::condition_variable pushed_;
  int pushes_ = 0;
  int closed_ = 0;
  test::ThreadPerConnection server_{[this](test::Tcp::socket& socket, const auto&) { serve(socket); }};  // last
};

// The errors logged by the end of a background of its own, with a drain of 1.5 s, ended once
// `server` has the push putting `m` back in `key`: the exit's fence falls due 0.5 s into the end,
// and lasts to the drain's end 1 s later.
std::vector<std::string> errors_once_the_push_came(PushTaker& server, const std::string& key, const QueueMessage& m) {
  test::LogCapture log;
  {
    platform::redis::Background background(1500ms);
    std::vector<std::string> entries(1, to_json(m).value());
    background.spawn(put_back(background, platform::redis::parse_url(server.url()).value(),
                              PutBack(key, PutBack::End::Head, std::move(entries))));
    EXPECT_TRUE(server.push_came_within(10s));
  }
  return log.texts(platform::LogLevel::Error, "zolk::queue::backends::redis_backend");
}

std::vector<std::string> put_back_in_doubt(const std::string& key, const QueueMessage& m) {
  return {"Message " + m.id + " may or may not have been put back in " + key +
          ": the Redis background ended before the server answered a push of it, which may have landed or may "
          "still land"};
}

// An entry whose push went out and was not answered is never named "not put back" as the
// background ends, even once that push is ended on the server and not found in the list, and
// every push made since is refused: it may have landed and been taken by another consumer
// before the look, and sending it again would deliver it twice. Old code named it not put back.
TEST(RedisQueueOutageTest, AnEntryWhosePushWentUnansweredIsNeverNamedNotPutBack) {
  PushTaker server;
  const std::string key = "zolk:test:queue:taken-after-its-push";
  QueueMessage m = message(1);
  EXPECT_EQ(errors_once_the_push_came(server, key, m), put_back_in_doubt(key, m));
}

// Once the exit's fence is due, a try whose connection fails at once (the server going down)
// is made again only after a pause: the drain's last second makes a few tries, not one after
// another for as long as it lasts. Old code made them without a pause, 5,154 connections.
TEST(RedisQueueOutageTest, TriesAtTheExitsFenceWhoseConnectionsFailArePaused) {
  PushTaker server(PushTaker::Later::Closed);
  const std::string key = "zolk:test:queue:fence-on-a-server-going-down";
  QueueMessage m = message(1);
  EXPECT_EQ(errors_once_the_push_came(server, key, m), put_back_in_doubt(key, m));
  EXPECT_LE(server.closed_connections(), 15);  // two before the fence, one each 100 ms in its 1 s, with slack
}

std::string through(const test::TcpProxy& proxy) { return "redis://127.0.0.1:" + std::to_string(proxy.port()); }

// INFO clients' connected_clients, the asking connection included.
int64_t connected_clients(const std::string& url) {
  std::string info = test::redis_command(url, {"INFO", "clients"}).optional_text().value().value();
  size_t at = info.find("connected_clients:") + std::string_view("connected_clients:").size();
  return std::stoll(info.substr(at));
}

// The connected clients' ids but the asking one's.
std::vector<int64_t> other_client_ids(const std::string& url) {
  std::istringstream list(test::redis_command(url, {"CLIENT", "LIST"}).optional_text().value().value());
  std::vector<int64_t> ids;
  for (std::string line; std::getline(list, line);) {
    if (line.find("cmd=client|list") == std::string::npos) ids.push_back(std::stoll(line.substr(line.find("id=") + 3)));
  }
  return ids;
}

// A consumer on a Background of the test's own, which drains for `drain` as it ends.
struct OwnConsumer {
  OwnConsumer(const std::string& key, const std::string& url, std::chrono::milliseconds drain)
      : background(drain),
        consumer(key, platform::redis::parse_url(url).value(),
                 ok(run(EndpointConnection::open(platform::redis::parse_url(url).value(),
                                                 EndpointConnection::Requests::Blocking))),
                 background) {}
  platform::redis::Background background;
  RedisQueueConsumer consumer;
};

// A pop cut short whose link then goes silent without a reset (its reply, the message it took,
// going nowhere) holds none of its consumer's later work: the receives cut after it leave no
// BLPOP on the server to take the messages sent next, and no connection behind. Its own loss is
// reported with its queue. Old code sent CLIENT UNBLOCK for it on a new connection every 100 ms
// for ever, every later pop waiting behind it: the next messages went into sockets nobody read.
TEST(RedisQueueOutageTest, APopOnALinkGoneSilentHoldsNoLaterWorkAndIsReported) {
  constexpr int kLaterCuts = 10;
  test::RedisServer server;
  test::TcpProxy proxy(server.port());
  test::LogCapture log;
  const std::string key = "zolk:test:queue:silent-pop";
  RedisQueue direct(key, platform::redis::parse_url(server.url()).value());
  auto producer = ok(run(direct.create_producer()));
  {
    OwnConsumer own(key, through(proxy), 300ms);
    ASSERT_FALSE(cut_short(own.consumer.receive(), 100ms, CutBy::TimeLimit).outcome.ok());
    proxy.silence_current();
    ASSERT_TRUE(run(producer->send(message(0))).ok());  // to the silenced pop, before any unblock
    ASSERT_EQ(length(server.url(), key), 0);
    for (int n = 0; n < kLaterCuts; ++n) {
      ASSERT_FALSE(cut_short(own.consumer.receive(), 100ms, CutBy::TimeLimit).outcome.ok());
    }
    for (int n = 1; n <= kLaterCuts; ++n) ASSERT_TRUE(run(producer->send(message(uint8_t(n)))).ok());
    EXPECT_EQ(length_reaching(server.url(), key, kLaterCuts, 5s), kLaterCuts) << "messages taken by cut pops";
    // The producer's, the silenced pop's server end (the relay keeps it) and its unblocker's,
    // the asking one's, and one spare for a put-back's under way.
    int64_t clients = 0;
    for (Clock::time_point end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
      if ((clients = connected_clients(server.url())) <= 5) break;
    }
    EXPECT_LE(clients, 5) << "connections left by cut receives";
  }
  std::vector<std::string> errors = log.texts(platform::LogLevel::Error, "zolk::queue::backends::redis_backend");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("The pop of a receive cut short on " + key + " went unanswered")) << errors[0];
}

// A pop cut short whose link goes silent after it took a message, and whose unblocks, answered
// at first (nothing blocked), go unanswered too once the whole link falls silent late in the
// pop's 10 s, is reported within those 10 s of the cut: an unblock waits at most what is left
// of them. Old code let an unblock on the connection kept across tries wait that connection's
// 5 s from any point of the 10 s: the report came up to 14.5 s after the cut.
TEST(RedisQueueOutageTest, APopWhoseUnblocksGoUnansweredIsReportedWithinItsLimit) {
  constexpr auto kWholeLinkSilentAt = 8s;  // an unblock is sent in the second after
  test::RedisServer server;
  test::TcpProxy proxy(server.port());
  test::LogCapture log;
  const std::string key = "zolk:test:queue:unanswered-unblock";
  auto producer = ok(run(RedisQueue(key, platform::redis::parse_url(server.url()).value()).create_producer()));
  OwnConsumer own(key, through(proxy), 0ms);
  ASSERT_FALSE(cut_short(own.consumer.receive(), 100ms, CutBy::TimeLimit).outcome.ok());
  const Clock::time_point cut = Clock::now();
  proxy.silence_current();
  ASSERT_TRUE(run(producer->send(message(0))).ok());  // to the silenced pop, before any unblock
  std::this_thread::sleep_until(cut + kWholeLinkSilentAt);
  proxy.go_silent();

  auto reported = [&log] { return !log.texts(platform::LogLevel::Error, "zolk::queue::backends::redis_backend").empty(); };
  for (Clock::time_point end = cut + 30s; !reported() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  const Clock::duration after_the_cut = Clock::now() - cut;
  std::vector<std::string> errors = log.texts(platform::LogLevel::Error, "zolk::queue::backends::redis_backend");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("The pop of a receive cut short on " + key + " went unanswered")) << errors[0];
  // Slack for ThreadSanitizer on a loaded machine; an unblock that kept its own 5 s limit
  // reported at 13.5-14.5 s.
  EXPECT_LT(after_the_cut, kCutPopLimit + 2s) << "slack for a loaded machine";
}

// A restarted server gives out client ids from 1 again: a cut pop on the old run, whose link
// went silent, is never unblocked by its id on the new one, where that id is another client's.
// Old code kept sending CLIENT UNBLOCK with the old id, and ended the stranger's wait at once.
TEST(RedisQueueOutageTest, APopOfAServerRunThatEndedNeverUnblocksAnotherClient) {
  test::RedisServer server;
  test::TcpProxy proxy(server.port());
  const std::string key = "zolk:test:queue:restarted-pop";
  for (int n = 0; n < 30; ++n) (void)test::redis_command(server.url(), {"PING"});  // ids a new run gives first
  OwnConsumer own(key, through(proxy), 0ms);
  std::vector<int64_t> ids;
  for (Clock::time_point end = Clock::now() + 2s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if ((ids = other_client_ids(server.url())).size() == 1) break;  // the PINGs' closes settled
  }
  ASSERT_EQ(ids.size(), 1u);
  const int64_t pop_id = ids[0];
  proxy.silence_current();
  ASSERT_FALSE(cut_short(own.consumer.receive(), 100ms, CutBy::TimeLimit).outcome.ok());
  server.kill();
  server.start();

  // The stranger: the new run's client with the pop's old id, waiting on a list of its own.
  platform::redis::Url url = platform::redis::parse_url(server.url()).value();
  std::optional<platform::redis::SingleConnection> stranger;
  for (int64_t id = 0; id < pop_id;) {
    stranger.emplace(ok(run(platform::redis::SingleConnection::open(url, 5s, 5s))));
    id = ok(run(stranger->execute(platform::redis::Command({"CLIENT", "ID"})))).integer().value();
    ASSERT_LE(id, pop_id) << "the new run gave the pop's id to another connection first";
  }
  Clock::time_point start = Clock::now();
  platform::redis::Reply waited = ok(run(stranger->execute(platform::redis::Command({"BLPOP", key + ":stranger", "2"}))));
  EXPECT_TRUE(waited.is_nil());
  EXPECT_GE(Clock::now() - start, 1900ms) << "the stranger's wait was ended early";
}

// A push whose connection broke before its reply, where the server cannot rule out that it
// landed or may still land, is pushed again, logged as a possible second delivery: without LPOS
// (Redis before 6.0.6) it cannot be looked for in the list; where CLIENT KILL is refused (an ACL
// denying it) its connection cannot be ended on the server, so a link that still holds it could
// deliver it after the look. Old code asked LPOS for ever without it, the message staying in
// memory until the process ended; and pushed again in silence where CLIENT KILL was refused.
TEST(RedisQueueOutageTest, APutBackThatCannotBeRuledOutIsPushedAgainAndLogged) {
  struct Case {
    const char* name;
    const char* config;
    std::string (*warning)(const std::string& id, const std::string& key);
  };
  const Case cases[] = {
      {"no LPOS", "rename-command LPOS \"\"",
       [](const std::string& id, const std::string& key) {
         return "Message " + id + " is pushed back in " + key + " again, as the server has no LPOS to tell "
                "whether an earlier push whose reply was lost landed: it may be delivered twice";
       }},
      {"CLIENT KILL denied", "user default on nopass ~* &* +@all -client|kill",
       [](const std::string& id, const std::string& key) {
         return "Message " + id + " is pushed back in " + key + " again, though an earlier push whose reply was "
                "lost could not be ended on the server (CLIENT KILL refused: NOPERM this user has no permissions to "
                "run the 'client|kill' command): it may be delivered twice";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RedisServer server({c.config});
    test::TcpProxy proxy(server.port());
    test::LogCapture log;
    const std::string key = "zolk:test:queue:not-ruled-out";
    RedisQueue queue(key, platform::redis::parse_url(through(proxy)).value());
    auto producer = ok(run(queue.create_producer()));
    auto consumer = ok(run(queue.create_consumer("c")));
    QueueMessage m = message(1);
    ASSERT_TRUE(run(producer->send(m)).ok());
    ASSERT_EQ(ok(run(consumer->receive())), m);
    proxy.delay_requests_holding("RPUSH", 400ms);
    ASSERT_FALSE(cut_short(consumer->nack(m.id), 1200ms, CutBy::TimeLimit).outcome.ok());  // its push in the relay
    proxy.cut();  // the push and its connection gone before it reached the server
    proxy.delay_requests_holding("", 0ms);
    ASSERT_EQ(length_reaching(server.url(), key, 1, 5s), 1) << "the nack's push was not made again";
    m.retry_count = 1;
    EXPECT_EQ(ok(run(consumer->receive())), m);
    ASSERT_TRUE(run(consumer->ack(m.id)).ok());
    EXPECT_EQ(log.texts(platform::LogLevel::Warn, "zolk::queue::backends::redis_backend"),
              std::vector<std::string>{c.warning(m.id, key)});
  }
}

// A batch cut short while its last pop waits, that pop then taking the next message sent: the
// batch's messages go back ahead of it, in their order, as they were in the list, though the
// pop's message is put back first and other work of the consumer does not wait for the pop.
TEST(RedisQueueOutageTest, ABatchCutShortGivesBackAheadOfWhatItsCutPopTook) {
  test::RedisServer server;
  test::TcpProxy proxy(server.port());
  const std::string key = "zolk:test:queue:batch-ahead";
  RedisQueue queue(key, platform::redis::parse_url(through(proxy)).value());
  auto producer = ok(run(RedisQueue(key, platform::redis::parse_url(server.url()).value()).create_producer()));
  auto consumer = ok(run(queue.create_consumer("c")));
  QueueMessage m1 = message(1), m2 = message(2), m3 = message(3);
  ASSERT_TRUE(run(producer->send_batch({m1, m2})).ok());
  proxy.delay_requests_holding("UNBLOCK", 300ms);  // the pop still waits when m3 comes
  ASSERT_FALSE(cut_short(consumer->receive_multi(3), 200ms, CutBy::TimeLimit).outcome.ok());
  ASSERT_TRUE(run(producer->send(m3)).ok());
  ASSERT_EQ(length_reaching(server.url(), key, 3, 5s), 3);
  for (const QueueMessage& m : {m1, m2, m3}) {
    EXPECT_EQ(ok(run(consumer->receive())), m);
    ASSERT_TRUE(run(consumer->ack(m.id)).ok());
  }
}

// However many receives are cut while the link to the server stalls, the background opens at
// most its bound of connections of its own at a time to end their pops. Old code opened one
// for each pop, and another every 100 ms while the pop's reply did not come.
TEST(RedisQueueOutageTest, ReceivesCutWhileTheLinkStallsOpenABoundedNumberOfConnections) {
  constexpr int kConsumers = 20;
  test::RedisServer server;
  test::TcpProxy proxy(server.port());
  const std::string key = "zolk:test:queue:many-cut";
  platform::redis::Url url = platform::redis::parse_url(through(proxy)).value();
  platform::redis::Background background(0ms);
  std::vector<std::unique_ptr<RedisQueueConsumer>> consumers;
  for (int n = 0; n < kConsumers; ++n) {
    EndpointConnection connection = ok(run(EndpointConnection::open(url, EndpointConnection::Requests::Blocking)));
    consumers.push_back(std::make_unique<RedisQueueConsumer>(key, url, std::move(connection), background));
  }
  const size_t before = proxy.accepted();
  proxy.hold(1500ms);
  for (auto& consumer : consumers) ASSERT_FALSE(cut_short(consumer->receive(), 10ms, CutBy::TimeLimit).outcome.ok());
  std::this_thread::sleep_for(500ms);  // each pop's first wait for its reply is over
  EXPECT_LE(proxy.accepted() - before, platform::redis::Background::kMostConnections);
}

// Consumers on a Background of the test's own, with no drain at its end, all reaching the
// server at `url`.
struct OwnConsumers {
  OwnConsumers(const std::string& key, const std::string& url, int count) : background(0ms) {
    platform::redis::Url parsed = platform::redis::parse_url(url).value();
    for (int n = 0; n < count; ++n) {
      EndpointConnection connection = ok(run(EndpointConnection::open(parsed, EndpointConnection::Requests::Blocking)));
      consumers.push_back(std::make_unique<RedisQueueConsumer>(key, parsed, std::move(connection), background));
    }
  }
  platform::redis::Background background;
  std::vector<std::unique_ptr<RedisQueueConsumer>> consumers;
};

// More receives cut at once than a server has connection slots, while it stalls, each pop
// then taking a message as its unblock is held back on the way: every message comes back.
// Old code kept an unblocker's connection, and its slot, through the put-back of what its pop
// took, which waited for a slot of its own: eight such pops held every slot for ever, and no
// message came back (nor any other work of the process got a connection).
TEST(RedisQueueOutageTest, MoreCutPopsThanSlotsEachTakingAMessageAllComeBack) {
  constexpr int kCut = 12;
  static_assert(kCut > int(platform::redis::Background::kMostConnections));
  test::RedisServer server;
  test::TcpProxy proxy(server.port());
  const std::string key = "zolk:test:queue:cut-beyond-slots";
  OwnConsumers own(key, through(proxy), kCut);
  proxy.delay_requests_holding("UNBLOCK", 1500ms);  // the pops have taken the messages by then
  {
    test::ServerStall stall(server.url(), 1.0);
    for (auto& consumer : own.consumers) {
      ASSERT_FALSE(cut_short(consumer->receive(), 20ms, CutBy::TimeLimit).outcome.ok());
    }
  }
  std::vector<QueueMessage> sent;
  for (int n = 0; n < kCut; ++n) sent.push_back(message(uint8_t(n)));
  ASSERT_TRUE(run(ok(run(RedisQueue(key, platform::redis::parse_url(server.url()).value()).create_producer()))
                      ->send_batch(sent)).ok());
  EXPECT_EQ(length_reaching(server.url(), key, kCut, 15s), kCut) << "messages taken by cut pops are not back";
}

// A server gone silent with give-backs pending holds only its own connection slots: a give-back
// to another server lands at once. Old code had eight slots for the process: the silent
// server's pushes held them all for their 5 s limit, again and again.
TEST(RedisQueueOutageTest, AServerGoneSilentDelaysNoGiveBackToAnother) {
  constexpr int kPending = 16;
  test::RedisServer silent_server, healthy_server;
  test::TcpProxy silent(silent_server.port());
  const std::string key = "zolk:test:queue:beside-a-silent-one";
  OwnConsumers on_silent(key, through(silent), 1);
  const RedisQueueConsumer& stuck = *on_silent.consumers[0];
  auto silent_producer = ok(run(RedisQueue(key, platform::redis::parse_url(silent_server.url()).value()).create_producer()));
  std::vector<QueueMessage> taken;
  for (int n = 0; n < kPending; ++n) {
    ASSERT_TRUE(run(silent_producer->send(message(uint8_t(n)))).ok());
    taken.push_back(ok(run(stuck.receive())).value());
  }
  silent.go_silent();
  for (QueueMessage& m : taken) stuck.give_back({std::move(m)});

  platform::redis::Url healthy = platform::redis::parse_url(healthy_server.url()).value();
  RedisQueueConsumer consumer(key, healthy, ok(run(EndpointConnection::open(healthy, EndpointConnection::Requests::Blocking))),
                              on_silent.background);
  QueueMessage m = message(100);
  ASSERT_TRUE(run(ok(run(RedisQueue(key, healthy).create_producer()))->send(m)).ok());
  ASSERT_EQ(ok(run(consumer.receive())), m);
  std::this_thread::sleep_for(200ms);  // the silent server's pushes hold their slots
  consumer.give_back({m});
  EXPECT_EQ(length_reaching(healthy_server.url(), key, 1, 2s), 1) << "the healthy server's give-back waited";
}

void report_to_stderr(platform::LogLevel, std::string_view target, std::string_view text) {
  std::string line = std::string(target) + ": " + std::string(text) + "\n";
  (void)!::write(2, line.data(), line.size());
}

// A disabled test of this binary run in a process of its own with `env` added, as a worker that
// exits: whether it ended cleanly, and what it said on standard error.
struct ChildEnd {
  bool clean;
  std::string said;
};
ChildEnd run_child(const std::string& test, const std::vector<std::string>& env) {
  std::filesystem::path err = std::filesystem::temp_directory_path() / ("zolk_exit_" + std::to_string(::getpid()));
  int status = test::ChildTest(test, env, {.file = err}).wait(20s);
  std::stringstream said;
  said << std::ifstream(err).rdbuf();
  std::filesystem::remove(err);
  return {test::exited_cleanly(status), said.str()};
}

// Run by the test below in a process of its own: a receive cut short while its BLPOP waits,
// whose pop takes the message sent next, just before the process leaves main. The relay holds
// the unblock back until then, and the push that puts the message back until after main.
TEST(RedisQueueExitChild, DISABLED_CutsAReceiveWhosePopTakesAMessageThenLeavesMain) {
  const std::string url = std::getenv("ZOLK_TEST_REDIS_URL"), key = std::getenv("ZOLK_TEST_QUEUE");
  platform::set_log_sink(&report_to_stderr);
  // Left running past main: the background finishes the pop through it as the process exits.
  auto* proxy = new test::TcpProxy(platform::redis::parse_url(url).value().port);
  proxy->delay_requests_holding_any({"UNBLOCK", "LPUSH"}, 300ms);
  auto consumer = ok(run(RedisQueue(key, platform::redis::parse_url(through(*proxy)).value()).create_consumer("c")));
  auto producer = ok(run(RedisQueue(key, platform::redis::parse_url(url).value()).create_producer()));
  ASSERT_FALSE(cut_short(consumer->receive(), 100ms, CutBy::TimeLimit).outcome.ok());
  QueueMessage m = message(1);
  ASSERT_TRUE(run(producer->send(m)).ok());
  ASSERT_EQ(length(url, key), 0) << "the cut pop did not take the message";
}

// A process that exits right after a cut receive's pop took a message puts it back within the
// exit's drain, on a healthy server. Old code ended the background's work at once at exit and
// dropped the pop's reply, message and all, without a word.
TEST(RedisQueueExitTest, AMessageTakenByAPopCutJustBeforeExitIsPutBack) {
  test::RedisServer server;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string key = "zolk:test:queue:exit-" + std::to_string(round);
    ChildEnd child = run_child("RedisQueueExitChild.DISABLED_CutsAReceiveWhosePopTakesAMessageThenLeavesMain",
                               {"ZOLK_TEST_REDIS_URL=" + server.url(), "ZOLK_TEST_QUEUE=" + key});
    ASSERT_TRUE(child.clean) << child.said;
    EXPECT_EQ(length(server.url(), key), 1) << "the message was lost; the child said: " << child.said;
  }
}

// Run by the test below in a process of its own: takes the message its parent sent, through the
// parent's relay, gives it back and leaves main. The relay holds the push past the exit's drain.
TEST(RedisQueueExitChild, DISABLED_GivesBackThroughALinkThatHoldsThePushThenLeavesMain) {
  const std::string url = std::getenv("ZOLK_TEST_REDIS_URL"), key = std::getenv("ZOLK_TEST_QUEUE");
  platform::set_log_sink(&report_to_stderr);
  auto consumer = ok(run(RedisQueue(key, platform::redis::parse_url(url).value()).create_consumer("c")));
  std::optional<QueueMessage> m = ok(run(consumer->receive()));
  ASSERT_TRUE(m.has_value());
  consumer->give_back({*m});
}

// A process that exits while a give-back's push is held on the link past the exit's drain says
// truly what became of it: a push of it went out unanswered, so its outcome is unknown (where
// the server refuses CLIENT KILL, that push lands after the exit); "not put back" would have to
// mean it can no longer land. The relay outlives the process, as a link or proxy does. Old code
// named the message not put back at the drain's end either way, and the held push landed 2 s
// later: sent again on that report, it would have been delivered twice.
TEST(RedisQueueExitTest, AnEntryNamedNotPutBackAtExitNeverLandsLater) {
  constexpr auto kHold = platform::redis::kBackgroundDrain + 2s;
  struct Case {
    const char* name;
    std::vector<std::string> config;
    bool can_be_fenced;
  };
  const Case cases[] = {
      {"fenced", {}, true},
      {"CLIENT KILL denied", {"user default on nopass ~* &* +@all -client|kill"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RedisServer server(c.config);
    test::TcpProxy proxy(server.port());
    const std::string key = "zolk:test:queue:exit-held-push";
    QueueMessage m = message(1);
    test::redis_command(server.url(), {"RPUSH", key, to_json(m).value()});
    proxy.delay_requests_holding("LPUSH", kHold);
    ChildEnd child = run_child("RedisQueueExitChild.DISABLED_GivesBackThroughALinkThatHoldsThePushThenLeavesMain",
                               {"ZOLK_TEST_REDIS_URL=" + through(proxy), "ZOLK_TEST_QUEUE=" + key});
    ASSERT_TRUE(child.clean) << child.said;

    // The push was sent before the child's exit, so the relay has let it through by then.
    const int64_t listed = length_reaching(server.url(), key, 1, kHold + 1s);
    const std::string target = "zolk::queue::backends::redis_backend: ";
    const std::string not_put_back =
        target + "Message " + m.id + " was not put back in " + key + " before the Redis background ended\n";
    const std::string unknown = target + "Message " + m.id + " may or may not have been put back in " + key +
                                ": the Redis background ended before the server answered a push of it, which may "
                                "have landed or may still land\n";
    // A fence the drain left no time for (a loaded machine) is reported as unknown, truly.
    if (c.can_be_fenced && child.said == not_put_back) {
      EXPECT_EQ(listed, 0) << "named not put back, and landed later";
    } else {
      EXPECT_EQ(child.said, unknown);
      if (!c.can_be_fenced) {
        EXPECT_EQ(listed, 1) << "the push that could not be ended landed after the exit";
      }
    }
  }
}

// How long the server pauses writes in the test below, from about the child's exit: past the
// last second of the exit's drain, and well within the drain.
constexpr auto kWritesPaused = 1300ms;

// Run by the test below in a process of its own: takes the two messages its parent sent, has the
// server pause writes (as a fail-over or a slow disk does), gives them back and leaves main.
TEST(RedisQueueExitChild, DISABLED_GivesBackAsItsServerPausesWritesThenLeavesMain) {
  const std::string url = std::getenv("ZOLK_TEST_REDIS_URL"), key = std::getenv("ZOLK_TEST_QUEUE");
  platform::set_log_sink(&report_to_stderr);
  auto consumer = ok(run(RedisQueue(key, platform::redis::parse_url(url).value()).create_consumer("c")));
  std::vector<QueueMessage> taken;
  for (int i = 0; i < 2; ++i) taken.push_back(ok(run(consumer->receive())).value());
  test::redis_command(url, {"CLIENT", "PAUSE", std::to_string(kWritesPaused.count()), "WRITE"});
  consumer->give_back(taken);
}

// A worker exiting while its server pauses writes for about 1.3 s puts every message back once:
// the give-back's push, which the server holds into the exit's drain, is tried as it would be
// outside the exit and lands as writes resume, well inside the drain. Old code cut the push's
// wait as the drain's last second began, ended it on the server, found the entries absent and
// pushed nothing more: 0 of 2 back, named "may or may not have been put back".
TEST(RedisQueueExitTest, AWorkerExitingWhileItsServerPausesWritesPutsEveryMessageBackOnce) {
  test::RedisServer server;
  const std::string key = "zolk:test:queue:exit-writes-paused";
  const std::vector<std::string> entries = {to_json(message(1)).value(), to_json(message(2)).value()};
  for (const std::string& entry : entries) test::redis_command(server.url(), {"RPUSH", key, entry});
  ChildEnd child = run_child("RedisQueueExitChild.DISABLED_GivesBackAsItsServerPausesWritesThenLeavesMain",
                             {"ZOLK_TEST_REDIS_URL=" + server.url(), "ZOLK_TEST_QUEUE=" + key});
  ASSERT_TRUE(child.clean) << child.said;
  EXPECT_EQ(child.said, "");
  EXPECT_EQ(test::redis_command(server.url(), {"LRANGE", key, "0", "-1"}).text_list().value(), entries);
}

// A forked worker's life: a queue of its own, two messages sent and taken by a batch receive
// cut short while it waits for a third, so that it gives them back, then exit(). The shared
// background's drain at the exit lands them. Exit status 1: a step failed.
[[noreturn]] void give_back_then_exit(const platform::redis::Url& url, const std::string& key) {
  RedisQueue queue(key, url);
  auto producer = run(queue.create_producer());
  auto consumer = run(queue.create_consumer("worker"));
  if (!producer.ok() || !consumer.ok()) std::exit(1);
  if (!run(producer.value()->send_batch({message(1), message(2)})).ok()) std::exit(1);
  if (cut_short(consumer.value()->receive_multi(3), 300ms, CutBy::TimeLimit).outcome.ok()) std::exit(1);
  std::exit(0);
}

// Run by the test below in a process of its own, whose background runs before it forks.
TEST(RedisQueueForkChild, DISABLED_ForksWorkersThatGiveBackThenExit) {
  constexpr int kWorkers = 3;
  const std::string url = std::getenv("ZOLK_TEST_REDIS_URL"), key = std::getenv("ZOLK_TEST_QUEUE");
  RedisQueue queue(key, platform::redis::parse_url(url).value());
  auto consumer = ok(run(queue.create_consumer("server")));
  ASSERT_FALSE(cut_short(consumer->receive(), 50ms, CutBy::TimeLimit).outcome.ok());  // the background at work
  for (int worker = 0; worker < kWorkers; ++worker) {
    const std::string own_key = key + ":" + std::to_string(worker);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) give_back_then_exit(platform::redis::parse_url(url).value(), own_key);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(test::exited_cleanly(status)) << "worker " << worker << ", wait status " << status;
    EXPECT_EQ(length(url, own_key), 2) << "worker " << worker << "'s messages are not back";
  }
}

// A worker forked from a process whose Redis background runs makes its own queue (not for
// ThreadSanitizer, which ends a child that starts threads after a fork): what it gives back
// lands by its exit. Old code handed the worker's work to the parent's background,
// whose thread the worker does not have, and dropped it at once: 0 of 2 back.
TEST(RedisQueueForkTest, AForkedWorkersOwnQueueGivesBackByItsExit) {
  test::RedisServer server;
  int status = test::ChildTest("RedisQueueForkChild.DISABLED_ForksWorkersThatGiveBackThenExit",
                               {"ZOLK_TEST_REDIS_URL=" + server.url(), "ZOLK_TEST_QUEUE=zolk:test:queue:forked"})
                   .wait(60s);
  EXPECT_TRUE(test::exited_cleanly(status)) << "wait status " << status;
}

}  // namespace
}  // namespace zolk::queue::backends
