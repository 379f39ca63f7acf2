// TCP with time limits against loopback peers: a refused port, a silent server, an echo.
#include "platform/net/tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "net_peers.h"
#include "run_task.h"

namespace zolk::platform::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<std::string> connect_then_read(uint16_t port, Millis limit) {
  Result<Tcp::socket> socket = co_await connect("127.0.0.1", port, limit);
  if (!socket) co_return socket.error().text();
  char byte;
  Result<size_t> n = co_await read_some(*socket, asio::buffer(&byte, 1), limit);
  co_return n ? "read" : n.error().text();
}

// Three peers, one per failure: a closed port refuses the connect, a silent listener accepts but
// never writes so the read meets its limit, and a closing listener ends the connection so the read
// sees the peer's close.
TEST(TcpTest, FailuresNameThePeerAndTheCause) {
  test::ClosedPort closed;
  EXPECT_EQ(test::run(connect_then_read(closed.port(), 1000ms)),
            "connecting to " + closed.address() + " failed: Connection refused");

  test::Listener silent(test::Listener::Mode::Silent);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(test::run(connect_then_read(silent.port(), 100ms)), "reading timed out after 100 ms");
  // The 100 ms limit, not the peer, must end the wait, far under a second.
  EXPECT_LT(Clock::now() - start, 1s);

  test::Listener closing(test::Listener::Mode::Closing);
  EXPECT_EQ(test::run(connect_then_read(closing.port(), 1000ms)), "reading failed: connection closed by the peer");
}

// A connection a program's child inherited would stay open, unseen by its peer, for the
// child's whole life.
TEST(TcpTest, ConnectionsAreCloseOnExec) {
  test::Listener silent(test::Listener::Mode::Silent);
  auto descriptor_flags = [](uint16_t port) -> asio::awaitable<int> {
    Result<Tcp::socket> socket = co_await connect("127.0.0.1", port, Millis(1000));
    // F_GETFD returns the descriptor's flags, and the test wants exactly FD_CLOEXEC; a failed
    // connect yields -1, which fails that comparison.
    co_return socket ? ::fcntl(socket->native_handle(), F_GETFD) : -1;
  };
  EXPECT_EQ(test::run(descriptor_flags(silent.port())), FD_CLOEXEC);
}

TEST(TcpTest, WritesAndReadsAgainstRedis) {
  auto ping = []() -> asio::awaitable<std::string> {
    // Needs a Redis server on port 6379; "localhost" goes through name lookup rather than a
    // literal address.
    Result<Tcp::socket> socket = co_await connect("localhost", 6379, Millis(1000));
    if (!socket) co_return socket.error().text();
    std::string_view command = "PING\r\n";
    if (Status w = co_await write_all(*socket, asio::buffer(command.data(), command.size()), Millis(1000)); !w)
      co_return w.error().text();
    char reply[16];
    // One read_some of at most 16 bytes: the test expects the whole 7-byte "+PONG\r\n" to arrive
    // in that single read.
    Result<size_t> n = co_await read_some(*socket, asio::buffer(reply), Millis(1000));
    co_return n ? std::string(reply, *n) : n.error().text();
  };
  EXPECT_EQ(test::run(ping()), "+PONG\r\n");
}

}  // namespace
}  // namespace zolk::platform::net
