// Health checks against peers on 127.0.0.1: the verdicts of HTTP and TCP checks, the time
// limit, and periodic checks that record while the registering call runs and stop with it.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "net_peers.h"
#include "platform/log_facade.h"
#include "platform/runtime/loop.h"
#include "platform/runtime/timer.h"
#include "service_mesh/health_check/health_check.h"

namespace zolk::service_mesh::health_check {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Listener;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Answers every request with one status and no body, after `interim` when given, keeping
// each request head it read. With `bytewise`, the answer goes out one byte per write, so that
// the client's reads split its lines and their ends.
class StatusServer {
 public:
  explicit StatusServer(uint16_t status, std::string interim = "", bool bytewise = false)
      : status_(status), interim_(std::move(interim)), bytewise_(bytewise), acceptor_(loop_, test::Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept_next();
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~StatusServer() {
    asio::post(loop_, [this] {
      acceptor_.close();
      loop_.stop();
    });
    thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void accept_next() {
    acceptor_.async_accept([this](boost::system::error_code ec, test::Tcp::socket socket) {
      if (ec) return;
      asio::co_spawn(loop_, serve(this, std::move(socket)), asio::detached);
      accept_next();
    });
  }
  static asio::awaitable<void> serve(StatusServer* self, test::Tcp::socket socket) {
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", kNoThrow);
    if (ec) co_return;
    {
      std::lock_guard lock(self->mu_);
      self->heads_.push_back(head.substr(0, n));
    }
    std::string reply = self->interim_ + "HTTP/1.1 " + std::to_string(self->status_) + " Whatever\r\nContent-Length: 0\r\n\r\n";
    if (!self->bytewise_) {
      co_await asio::async_write(socket, asio::buffer(reply), kNoThrow);
      co_return;
    }
    socket.set_option(test::Tcp::no_delay(true));
    for (char c : reply) {
      auto [written, sent] = co_await asio::async_write(socket, asio::buffer(&c, 1), kNoThrow);
      if (written) co_return;
      co_await platform::runtime::sleep_for(std::chrono::milliseconds(1));
    }
  }

  uint16_t status_;
  std::string interim_;
  bool bytewise_;
  asio::io_context loop_;
  test::Tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

HealthCheckResult check(const std::string& endpoint, HealthCheckConfig config = {}) {
  HealthChecker checker(1s);
  Result<HealthCheckResult> r = platform::runtime::block_on(checker.check_health(endpoint, std::move(config)));
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? std::move(r).value() : HealthCheckResult{};
}

std::string check_failure(const std::string& endpoint, HealthCheckConfig config = {}) {
  HealthChecker checker(1s);
  Result<HealthCheckResult> r = platform::runtime::block_on(checker.check_health(endpoint, std::move(config)));
  return r.ok() ? "(record)" : r.error().display();
}

using Endpoints = std::vector<std::pair<std::string, std::string>>;  // (service, endpoint)
using Histories = std::map<std::string, std::vector<HealthCheckResult>>;

// Runs a blocking call that starts periodic checks of `endpoints`, each under its service,
// and lasts `duration`; returns what the checker recorded for `service`.
std::vector<HealthCheckResult> run_checks(HealthChecker& checker, const Endpoints& endpoints,
                                          std::chrono::milliseconds duration, const std::string& service) {
  auto call = [](HealthChecker* c, Endpoints started, std::chrono::milliseconds d,
                 std::string name) -> asio::awaitable<Result<std::vector<HealthCheckResult>>> {
    for (auto& [service_name, endpoint] : started) c->start_health_check(service_name, endpoint);
    co_await platform::runtime::sleep_for(d);
    co_return co_await c->history(name);
  };
  return platform::runtime::block_on(call(&checker, endpoints, duration, service)).value();
}

// What a call that ran periodic checks left: each service's records once it had ended, and
// how long it lasted, from before the first check started to after it returned.
struct CheckRun {
  Histories records;
  std::chrono::steady_clock::duration lasted;
};

asio::awaitable<Result<Histories>> read_histories(const HealthChecker* checker, Endpoints endpoints) {
  Histories seen;
  for (auto& [service_name, endpoint] : endpoints) seen[service_name] = co_await checker->history(service_name);
  co_return seen;
}

// Like run_checks, but the call lasts until `done` holds for the records (read every 5 ms), or
// 10 s: a count reached this way needs no luck with the scheduler, which a loaded machine or
// ThreadSanitizer may hold up for hundreds of milliseconds.
CheckRun run_checks_until(HealthChecker& checker, const Endpoints& endpoints,
                          std::function<bool(const Histories&)> done) {
  auto call = [](HealthChecker* c, Endpoints started,
                 std::function<bool(const Histories&)> until) -> asio::awaitable<Status> {
    for (auto& [service_name, endpoint] : started) c->start_health_check(service_name, endpoint);
    for (auto give_up = std::chrono::steady_clock::now() + 10s;;) {
      Histories seen = (co_await read_histories(c, started)).value();
      if (until(seen) || std::chrono::steady_clock::now() > give_up) co_return Status{};
      co_await platform::runtime::sleep_for(5ms);
    }
  };
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::runtime::block_on(call(&checker, endpoints, std::move(done))).ok());
  auto lasted = std::chrono::steady_clock::now() - began;
  return {platform::runtime::block_on(read_histories(&checker, endpoints)).value(), lasted};
}

// The most ticks a periodic check can have had in a call that lasted `lasted`: one at its
// start, then one per whole interval. A late tick is made up at once, an early one never comes.
size_t most_ticks(std::chrono::steady_clock::duration lasted, std::chrono::milliseconds interval) {
  return size_t(lasted / interval) + 1;
}

TEST(HealthCheckTest, KindFollowsTheExactPrefix) {
  const std::pair<const char*, HealthCheckType> cases[] = {
      {"http://127.0.0.1:80/", HealthCheckType::Http}, {"https://127.0.0.1/", HealthCheckType::Http},
      {"http://", HealthCheckType::Http},              {"grpc://127.0.0.1:1", HealthCheckType::Grpc},
      {"grpcs://127.0.0.1:1", HealthCheckType::Grpc},  {"HTTP://127.0.0.1:80/", HealthCheckType::Tcp},
      {"127.0.0.1:80", HealthCheckType::Tcp},          {"", HealthCheckType::Tcp},
      {"http:/", HealthCheckType::Tcp},
  };
  for (auto [endpoint, kind] : cases) EXPECT_EQ(check_type_for(endpoint), kind) << endpoint;
}

TEST(HealthCheckTest, HttpVerdictFollowsTheStatus) {
  struct Case {
    uint16_t status;
    const char* path;
    const char* target;
    const char* error;
    const char* interim = "";
    bool bytewise = false;
  };
  const Case cases[] = {
      {200, "", "/", nullptr},
      {200, "/status?full=1", "/status?full=1", nullptr},
      {204, "/health", "/health", "Expected status code 200, got 204"},
      {301, "/", "/", "Expected status code 200, got 301"},
      {503, "/health", "/health", "Expected status code 200, got 503"},
      // Interim answers come before the response and are not it.
      {200, "/", "/", nullptr, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"},
      {503, "/", "/", "Expected status code 200, got 503", "HTTP/1.1 100 Continue\r\n\r\n"},
      // Every line end split between reads.
      {200, "/", "/", nullptr, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    StatusServer server(c.status, c.interim, c.bytewise);
    HealthCheckResult r = check("http://" + server.address() + c.path);
    EXPECT_EQ(r.healthy, c.error == nullptr) << c.status;
    EXPECT_EQ(r.status_code, std::optional<uint16_t>(c.status));
    EXPECT_EQ(r.error, c.error ? std::optional<std::string>(c.error) : std::nullopt);
    EXPECT_EQ(r.service_name, "unknown");
    EXPECT_EQ(r.endpoint, "http://" + server.address() + c.path);
    EXPECT_EQ(server.heads(), std::vector<std::string>{std::string("GET ") + c.target + " HTTP/1.1\r\nHost: " +
                                                       server.address() + "\r\n\r\n"});
  }
}

TEST(HealthCheckTest, HttpWithoutAResponseIsUnhealthyWithTheClientsReason) {
  Listener closing(Listener::Mode::Closing);
  test::ClosedPort refusing;
  std::string closed = refusing.address();
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1:1/", "unsupported scheme https: this client speaks plain HTTP only"},
      {"http://" + closed + "/", "connecting to " + closed + " failed: Connection refused"},
      {"http://127.0.0.1:" + std::to_string(closing.port()) + "/", "reading failed: connection closed by the peer"},
  };
  for (const auto& [endpoint, error] : cases) {
    HealthCheckResult r = check(endpoint);
    EXPECT_FALSE(r.healthy) << endpoint;
    EXPECT_EQ(r.status_code, std::nullopt);
    EXPECT_EQ(r.error, error);
  }
}

TEST(HealthCheckTest, HttpEndpointsThatCannotBeCheckedFail) {
  EXPECT_EQ(check_failure("http://my host/").rfind("Service mesh error: Invalid URI: ", 0), 0u);
  EXPECT_EQ(check_failure("http://"), "Service mesh error: Invalid URI: empty host");
  HealthCheckConfig smuggling;
  smuggling.method = "GET / HTTP/1.1\r\nX: y\r\n\r\nGET";
  EXPECT_EQ(check_failure("http://127.0.0.1:1/", smuggling),
            "Service mesh error: Failed to build request: invalid HTTP method");
}

TEST(HealthCheckTest, SilentEndpointIsUnhealthyAfterTheTimeLimit) {
  Listener silent(Listener::Mode::Silent);
  HealthCheckConfig config;
  config.timeout = 100ms;
  auto began = std::chrono::steady_clock::now();
  HealthCheckResult r = check("http://127.0.0.1:" + std::to_string(silent.port()) + "/health", config);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.error, "Health check timed out after 100 ms");
  EXPECT_EQ(r.status_code, std::nullopt);
  EXPECT_GE(r.response_time, 100ms);
}

TEST(HealthCheckTest, TcpIsHealthyWhileSomethingListens) {
  Listener listening(Listener::Mode::Closing);
  std::string open = "127.0.0.1:" + std::to_string(listening.port());
  HealthCheckResult up = check(open);
  EXPECT_TRUE(up.healthy);
  EXPECT_EQ(up.error, std::nullopt);
  EXPECT_EQ(up.status_code, std::nullopt);

  test::ClosedPort refusing;
  std::string closed = refusing.address();
  const std::pair<std::string, std::string> unhealthy[] = {
      {closed, "connecting to " + closed + " failed: Connection refused"},
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:99999", "invalid socket address"},
  };
  for (const auto& [endpoint, error] : unhealthy) {
    HealthCheckResult r = check(endpoint);
    EXPECT_FALSE(r.healthy) << endpoint;
    EXPECT_EQ(r.error, error);
  }
  // Upper-case and gRPC schemes connect to the whole text, which names no host.
  for (std::string scheme : {"HTTP://", "grpc://"}) {
    HealthCheckResult r = check(scheme + open);
    EXPECT_FALSE(r.healthy) << scheme;
    std::string peer = "[" + scheme + "127.0.0.1]:" + std::to_string(listening.port());
    EXPECT_EQ(r.error->rfind("connecting to " + peer + " failed: ", 0), 0u) << *r.error;
  }
}

// A TCP or gRPC endpoint that holds a password still connects to its whole text; the record's
// reason names that text without the password, as a log line would.
TEST(HealthCheckTest, TcpFailureNamesTheEndpointWithoutItsPassword) {
  test::ClosedPort refusing;
  const std::string port = std::to_string(refusing.port());
  const std::pair<std::string, std::string> cases[] = {
      {"user:S3CRET@127.0.0.1:" + port, "connecting to 127.0.0.1:" + port + " failed: "},
      {"grpc://user:S3CRET@127.0.0.1:" + port, "connecting to [grpc://127.0.0.1]:" + port + " failed: "},
      {"redis://127.0.0.1/0?password=S3CRET:" + port, "connecting to [redis://127.0.0.1/0?password=***]:" + port},
  };
  for (const auto& [endpoint, shown] : cases) {
    HealthCheckResult r = check(endpoint);
    ASSERT_TRUE(r.error) << endpoint;
    EXPECT_EQ(r.error->rfind(shown, 0), 0u) << *r.error;
    EXPECT_EQ(r.error->find("S3CRET"), std::string::npos) << *r.error;
  }
}

TEST(HealthCheckTest, PeriodicChecksRecordPerServiceAndEndWithTheCall) {
  Listener listening(Listener::Mode::Closing);
  std::string endpoint = "127.0.0.1:" + std::to_string(listening.port());
  HealthChecker checker(200ms);
  // Three ticks of each of the two api checks and of the web one.
  CheckRun run = run_checks_until(checker, {{"api", endpoint}, {"api", endpoint}, {"web", endpoint}},
                                  [](const Histories& h) { return h.at("api").size() >= 6 && h.at("web").size() >= 3; });
  const std::vector<HealthCheckResult>& api = run.records["api"];
  const std::vector<HealthCheckResult>& web = run.records["web"];
  ASSERT_GE(api.size(), 6u);
  ASSERT_GE(web.size(), 3u);
  EXPECT_LE(api.size(), 2 * most_ticks(run.lasted, 200ms));
  EXPECT_LE(web.size(), most_ticks(run.lasted, 200ms));
  EXPECT_GE(run.lasted, 2 * 200ms);  // the third tick of a check comes two intervals after its first
  for (const HealthCheckResult& r : api) EXPECT_TRUE(r.healthy);
  EXPECT_EQ(checker.started_checks(), 3u);

  // One connection per record, and at most one more per check, cut short by the end of the
  // call; the listener's thread counts them a moment after. A check still running after the
  // call would connect again within an interval.
  const size_t recorded = api.size() + web.size();
  for (auto end = std::chrono::steady_clock::now() + 2s;
       size_t(listening.accepted()) < recorded && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(450ms);
  const size_t accepted = listening.accepted();
  EXPECT_GE(accepted, recorded);
  EXPECT_LE(accepted, recorded + 3);
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(size_t(listening.accepted()), accepted);  // nothing runs once the call has returned
}

TEST(HealthCheckTest, ACheckCutShortByTheEndOfTheCallRecordsNothing) {
  Listener silent(Listener::Mode::Silent);
  HealthChecker checker(1s);
  std::string endpoint = "http://127.0.0.1:" + std::to_string(silent.port()) + "/health";
  EXPECT_TRUE(run_checks(checker, {{"api", endpoint}}, 50ms, "api").empty());
  Histories after = platform::runtime::block_on(read_histories(&checker, {{"api", endpoint}})).value();
  for (const HealthCheckResult& r : after["api"]) ADD_FAILURE() << "recorded after the call: " << r.error.value_or("healthy");
}

TEST(HealthCheckTest, HistoryKeepsTheLatestHundredRecords) {
  Listener listening(Listener::Mode::Closing);
  HealthChecker checker(1ms);
  // Checks run one after another: once a 102nd connection came, 101 checks were recorded.
  const auto more_than_the_limit = [&](const Histories&) { return listening.accepted() > 101; };
  CheckRun run = run_checks_until(checker, {{"api", "127.0.0.1:" + std::to_string(listening.port())}},
                                  more_than_the_limit);
  ASSERT_GT(listening.accepted(), 101);
  const std::vector<HealthCheckResult>& records = run.records["api"];
  ASSERT_EQ(records.size(), HealthChecker::kHistoryLimit);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_LE(records[i - 1].timestamp, records[i].timestamp);
}

TEST(HealthCheckTest, UncheckableEndpointLogsAWarningEachCycleWithoutItsPassword) {
  std::vector<std::string> warnings;
  CheckRun run;
  {
    test::LogCapture log;
    auto logged = [&log] { return log.texts(platform::LogLevel::Warn, "zolk::service_mesh::health_check"); };
    HealthChecker checker(300ms);
    run = run_checks_until(checker, {{"api", "http://user:secret@my host/"}},
                           [&](const Histories&) { return logged().size() >= 3; });
    warnings = logged();
  }

  EXPECT_TRUE(run.records["api"].empty());
  ASSERT_GE(warnings.size(), 3u);
  EXPECT_LE(warnings.size(), most_ticks(run.lasted, 300ms));  // one warning per tick, no more
  EXPECT_GE(run.lasted, 2 * 300ms);                           // the third tick comes two intervals in
  for (const std::string& line : warnings) {
    EXPECT_EQ(line.rfind("Health check failed for http://my host/: Service mesh error: Invalid URI: ", 0), 0u)
        << line;
    EXPECT_EQ(line.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zolk::service_mesh::health_check
