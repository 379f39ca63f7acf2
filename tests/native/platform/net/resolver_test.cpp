// Name lookups: /etc/hosts names and IP literals as before, in a forked child too; and, in a
// private network whose DNS server reads and never answers, connects that end at their time
// limit or interruption while the system's lookup is still under way, without holding up
// other lookups or starting a thread per call; hosts-file names answered at once beside more
// stuck names than there are lookup threads, and lookups given up on leaving the queue.
#include "platform/net/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "interrupted_call.h"
#include "net_peers.h"
#include "platform/net/tcp.h"
#include "platform/runtime/timer.h"
#include "run_task.h"

namespace zolk::platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The addresses found for `host`, as "address port" texts in order, or the error's message.
asio::awaitable<std::string> addresses_of(std::string host, uint16_t port) {
  auto [ec, found] = co_await resolve(std::move(host), port);
  if (ec) co_return ec.message();
  std::string out;
  for (const auto& entry : found) {
    out += (out.empty() ? "" : ", ") + entry.endpoint().address().to_string() + " " + std::to_string(entry.endpoint().port());
  }
  co_return out;
}

std::string first_address(const std::string& found) { return found.substr(0, found.find(',')); }

TEST(ResolverTest, HostsNamesAndLiteralsResolve) {
  struct Case {
    const char* host;
    const char* first;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1 6379"},
      {"::1", "::1 6379"},
      {"localhost", "127.0.0.1 6379"},  // from /etc/hosts, through a lookup thread
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(first_address(test::run(addresses_of(c.host, 6379), 5s)), c.first);
  }
  // Many tasks asking at once, each resumed on its own loop.
  std::vector<std::thread> askers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) answered += first_address(test::run(addresses_of("localhost", 80), 5s)) == "127.0.0.1 80";
    });
  }
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(answered.load(), 8 * 20);
}

// A child forked after lookups started has no lookup threads of its parent's: it must start
// its own rather than queue for threads that do not exist there.
TEST(ResolverTest, AForkedChildLooksNamesUp) {
  ASSERT_EQ(first_address(test::run(addresses_of("localhost", 6379), 5s)), "127.0.0.1 6379");
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto limited = []() -> asio::awaitable<std::string> {
      auto found = co_await runtime::with_timeout(addresses_of("localhost", 6379), 2s);
      co_return found ? *found : "no answer within 2 s";
    };
    ::_exit(first_address(test::run(limited(), 5s)) == "127.0.0.1 6379" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// ---- A DNS server that never answers ----

constexpr const char* kChildMark = "ZOLK_PRIVATE_NETWORK_CHILD";
constexpr const char* kUnavailable = "no private network here: ";

// How long the system's lookup of an unanswered name lasts; every limit under test is far
// shorter, and this test's own process ends before it.
constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
// Lookups that end within the test, to see what the lookup threads take up next.
constexpr const char* kShortResolvConf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
constexpr const char* kHosts =
    "127.0.0.1 localhost\n::1 localhost\n"
    "127.0.0.1\tpeer.test  Alias.Test # the test's peer, under a second name\n";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Binds `fd` to 127.0.0.1:53.
bool bind_dns_port(int fd) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
}

bool bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// Lays `text` over `target` for this mount namespace.
std::string lay_over(const std::filesystem::path& dir, const char* name, const char* text, const char* target) {
  std::filesystem::path file = dir / name;
  std::ofstream(file) << text;
  if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) return errno_text(target);
  return "";
}

// Moves this process (single-threaded: just started) into network and mount namespaces of
// its own, loopback up, with `resolv_conf` and the test's hosts file and a DNS server on
// 127.0.0.1:53 (UDP and TCP) that reads nothing and answers nothing: `dns` gets its UDP
// socket. Empty on success, else why not.
std::string enter_private_network(const char* resolv_conf, int* dns) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return errno_text("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("private mounts");
  if (!bring_loopback_up()) return errno_text("loopback");
  char dir[] = "/tmp/zolk-resolver-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return errno_text("mkdtemp");
  std::string laid = lay_over(dir, "resolv.conf", resolv_conf, "/etc/resolv.conf");
  if (laid.empty()) laid = lay_over(dir, "hosts", kHosts, "/etc/hosts");
  std::filesystem::remove_all(dir);  // a file laid over another stays there when its name goes
  if (!laid.empty()) return laid;
  *dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  int stream = ::socket(AF_INET, SOCK_STREAM, 0);
  if (!bind_dns_port(*dns) || !bind_dns_port(stream) || ::listen(stream, 16) != 0) return errno_text("DNS port");
  return "";
}

size_t thread_count() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

struct Timed {
  std::string outcome;
  Clock::duration took;
};

Timed connect_within(const std::string& host, uint16_t port, Millis limit) {
  auto start = Clock::now();
  auto attempt = [](std::string host, uint16_t port, Millis limit) -> asio::awaitable<std::string> {
    Result<Tcp::socket> socket = co_await connect(std::move(host), port, limit);
    co_return socket ? "connected" : socket.error().text();
  };
  std::string outcome = test::run(attempt(host, port, limit), 30s);
  return {outcome, Clock::now() - start};
}

// Runs in a process of its own (started by the test below), as it moves the whole process
// into a private network.
TEST(ResolverTest, DISABLED_InAPrivateNetwork) {
  if (std::getenv(kChildMark) == nullptr) GTEST_SKIP() << "run by ResolverTest.UnansweredNamesHearLimitsAndInterruptions";
  int dns = -1;
  if (std::string why = enter_private_network(kResolvConf, &dns); !why.empty()) GTEST_SKIP() << kUnavailable << why;
  test::Listener peer(test::Listener::Mode::Silent);

  // A connect under a limit ends at its limit, the lookup still under way.
  Timed limited = connect_within("never.answered.test", 6379, 200ms);
  EXPECT_EQ(limited.outcome, "connecting to never.answered.test:6379 timed out after 200 ms");
  EXPECT_LT(limited.took, 700ms);

  // An interrupted connect ends at the interruption's check.
  auto interrupted = test::interrupted_after(200ms, connect("interrupted.never.answered.test", 6379, 10s));
  ASSERT_FALSE(interrupted.result.ok());
  EXPECT_EQ(interrupted.result.error().text(), runtime::kInterruptedCall);
  EXPECT_LT(interrupted.took, 700ms);

  // Asking again for a name whose lookup stalls shares that lookup: no thread per call.
  size_t threads_before = thread_count();
  for (int i = 0; i < 20; ++i) EXPECT_LT(connect_within("never.answered.test", 6379, 20ms).took, 500ms);
  EXPECT_LE(thread_count(), threads_before + 1);

  // While both lookups above stall, other names and literals resolve at once.
  for (const char* host : {"peer.test", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Timed reached = connect_within(host, peer.port(), 2000ms);
    EXPECT_EQ(reached.outcome, "connected");
    EXPECT_LT(reached.took, 500ms);
  }

  // The stalled lookups did ask the silent server: the limits above were not met by luck.
  char query[512];
  EXPECT_GT(::recv(dns, query, sizeof query, MSG_DONTWAIT), 0);
}

// The first labels of the names the silent DNS server was asked for since the last call: a
// lookup that goes on to the search domains asks again under the same first label.
std::set<std::string> names_asked(int dns) {
  std::set<std::string> labels;
  unsigned char query[512];
  for (ssize_t n; (n = ::recv(dns, query, sizeof query, MSG_DONTWAIT)) > 12;) {
    size_t length = query[12];  // the question follows the 12-byte header
    if (13 + length <= size_t(n)) labels.emplace(reinterpret_cast<const char*>(query) + 13, length);
  }
  return labels;
}

// More distinct names stuck at once than there are lookup threads.
constexpr int kStuckNames = 40;
constexpr Millis kStuckLimit{600};

std::string timed_out_text(const std::string& host) {
  return "connecting to " + host + ":6379 timed out after " + std::to_string(kStuckLimit.count()) + " ms";
}

// Connects to kStuckNames distinct names the DNS never answers, all under way at once, each
// giving up after kStuckLimit; `timed_out` counts those that ended with their time limit.
void start_stuck_connects(asio::any_io_executor loop, std::shared_ptr<int> timed_out) {
  for (int i = 0; i < kStuckNames; ++i) {
    auto attempt = [](std::string host, std::shared_ptr<int> timed_out) -> asio::awaitable<void> {
      Result<Tcp::socket> socket = co_await connect(host, 6379, kStuckLimit);
      if (!socket && socket.error().text() == timed_out_text(host)) ++*timed_out;
    };
    asio::co_spawn(loop, attempt("n" + std::to_string(i) + ".never.answered.test", timed_out), asio::detached);
  }
}

// Polls `done` until it holds, for at most `limit`. (Callers name `done`: g++ 12 may destroy a
// temporary std::function made inside a co_await expression twice.)
asio::awaitable<void> poll_until(const std::function<bool()>& done, Clock::duration limit) {
  for (auto deadline = Clock::now() + limit; !done() && Clock::now() < deadline;) co_await runtime::sleep_for(10ms);
}

// Names of the hosts file (as it spells them or not, aliases too) and localhost connect at
// once, though the stuck names took every thread of the lookups of other names.
asio::awaitable<void> connect_to_hosts_names(uint16_t port, size_t threads_before, std::shared_ptr<bool> done) {
  co_await runtime::sleep_for(50ms);  // every stuck name asked for
  for (const char* host : {"localhost", "peer.test", "ALIAS.test"}) {
    SCOPED_TRACE(host);
    auto start = Clock::now();
    Result<Tcp::socket> socket = co_await connect(host, port, 2000ms);
    EXPECT_TRUE(socket.ok()) << (socket ? "" : socket.error().text());
    EXPECT_LT(Clock::now() - start, 500ms);
  }
  // Bounded: far fewer threads than stuck names.
  EXPECT_LE(thread_count(), threads_before + kStuckNames / 2);
  *done = true;
}

TEST(ResolverTest, DISABLED_HostsNamesBesideManyStuckNames) {
  if (std::getenv(kChildMark) == nullptr) GTEST_SKIP() << "run by ResolverTest.HostsNamesNeverWaitBehindUnansweredNames";
  int dns = -1;
  if (std::string why = enter_private_network(kShortResolvConf, &dns); !why.empty()) GTEST_SKIP() << kUnavailable << why;
  test::Listener peer(test::Listener::Mode::Silent);
  size_t threads_before = thread_count();
  auto started = Clock::now();

  // The names asked of the DNS server by the time every stuck connect gave up.
  auto scenario = [](uint16_t port, size_t threads_before, int dns) -> asio::awaitable<std::set<std::string>> {
    auto loop = co_await asio::this_coro::executor;
    auto timed_out = std::make_shared<int>(0);
    auto hosts_names_done = std::make_shared<bool>(false);
    start_stuck_connects(loop, timed_out);
    asio::co_spawn(loop, connect_to_hosts_names(port, threads_before, hosts_names_done), asio::detached);
    std::function<bool()> all_gave_up = [timed_out] { return *timed_out == kStuckNames; };
    std::function<bool()> hosts_names_checked = [hosts_names_done] { return *hosts_names_done; };
    co_await poll_until(all_gave_up, 3s);
    EXPECT_EQ(*timed_out, kStuckNames);
    std::set<std::string> asked = names_asked(dns);
    co_await poll_until(hosts_names_checked, 5s);
    co_return asked;
  };
  std::set<std::string> asked_while_waited = test::run(scenario(peer.port(), threads_before, dns), 10s);

  // Once the lookups under way have ended (a second after they began), no name given up on
  // while still queued is looked up.
  EXPECT_FALSE(asked_while_waited.empty());
  std::this_thread::sleep_until(started + 1800ms);
  std::set<std::string> asked_after = names_asked(dns);
  std::erase_if(asked_after, [&](const std::string& name) { return asked_while_waited.count(name) != 0; });
  EXPECT_EQ(asked_after, std::set<std::string>());
}

// Runs `test` (a disabled test above) in a process of its own, as it moves the whole process
// into a private network; skipped where namespaces are not allowed.
void run_in_private_network(const std::string& test) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string command = std::string(kChildMark) + "=1 '" + self + "' --gtest_filter=ResolverTest." + test +
                        " --gtest_also_run_disabled_tests 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, child)) > 0;) output.append(chunk, n);
  int status = ::pclose(child);
  if (size_t why = output.find(kUnavailable); why != std::string::npos) {
    GTEST_SKIP() << output.substr(why, output.find('\n', why) - why);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST(ResolverTest, UnansweredNamesHearLimitsAndInterruptions) { run_in_private_network("DISABLED_InAPrivateNetwork"); }

TEST(ResolverTest, HostsNamesNeverWaitBehindUnansweredNames) {
  run_in_private_network("DISABLED_HostsNamesBesideManyStuckNames");
}

}  // namespace
}  // namespace zolk::platform::net
