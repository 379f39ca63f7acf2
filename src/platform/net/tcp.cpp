// Connect, read and write with time limits, each a race between the operation and a timer.
#include "platform/net/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/resolver.h"
#include "platform/runtime/timer.h"
#include "platform/text.h"

namespace zolk::platform::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A peer gone without a reset (a host down, a NAT or firewall entry dropped) is found by the
// kernel after about kKeepIdle + kKeepCount x kKeepInterval of silence: 30 s.
constexpr int kKeepIdleSeconds = 15;
constexpr int kKeepIntervalSeconds = 5;
constexpr int kKeepCount = 3;

void keep_alive(Tcp::socket& socket) {
  int fd = socket.native_handle();
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof kKeepIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
}

std::string cause_text(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset) return "connection closed by the peer";
  return ec.message();
}

// A socket for `protocol`, close-on-exec from the moment it exists. Asio's own open() leaves it
// inheritable, and setting the flag afterwards leaves a gap in which a fork and exec on another
// thread of the program hands the connection to the child for the child's whole life.
error_code open_close_on_exec(Tcp::socket& socket, const Tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return {errno, asio::error::get_system_category()};
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// asio::async_connect over our own sockets: each address in turn on a fresh socket, until one
// accepts or the wait is cancelled; otherwise the last address's error.
asio::awaitable<error_code> connect_first(Tcp::socket& socket, const Endpoints& endpoints) {
  error_code ec = asio::error::not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    socket.close(ignored);
    if ((ec = open_close_on_exec(socket, entry.endpoint().protocol()))) continue;
    std::tie(ec) = co_await socket.async_connect(entry.endpoint(), kNoThrow);
    if (!ec || ec == asio::error::operation_aborted) break;
  }
  co_return ec;
}

// The peer as a failure names it: a host given as text (a health check's endpoint, which is
// connected to whole) may hold a user and a password.
std::string shown_peer(std::string_view host, uint16_t port) { return host_port(redact_url(host), port); }

asio::awaitable<Result<Tcp::socket>> connect_unlimited(std::string host, uint16_t port) {
  std::string peer = shown_peer(host, port);
  auto [resolve_ec, endpoints] = co_await resolve(host, port);
  if (resolve_ec) co_return io_failure("connecting to " + peer, resolve_ec);
  Tcp::socket socket(co_await asio::this_coro::executor);
  error_code ec = co_await connect_first(socket, endpoints);
  if (ec) co_return io_failure("connecting to " + peer, ec);
  socket.set_option(Tcp::no_delay(true), ec);
  keep_alive(socket);
  socket.non_blocking(true, ec);
  co_return std::move(socket);
}

}  // namespace

std::string host_port(std::string_view host, uint16_t port) {
  std::string text = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return text + ":" + std::to_string(port);
}

Error io_failure(std::string_view what, const error_code& ec) {
  return {ErrorKind::Io, std::string(what) + " failed: " + cause_text(ec)};
}

Error timed_out(std::string_view what, Millis limit) {
  return {ErrorKind::Io, std::string(what) + " timed out after " + std::to_string(limit.count()) + " ms"};
}

asio::awaitable<Result<Tcp::socket>> connect(std::string host, uint16_t port, Millis limit) {
  std::string peer = shown_peer(host, port);
  auto outcome = co_await runtime::with_timeout(connect_unlimited(std::move(host), port), limit);
  if (!outcome) co_return timed_out("connecting to " + peer, limit);
  co_return std::move(*outcome);
}

asio::awaitable<Result<size_t>> read_some(Tcp::socket& socket, asio::mutable_buffer into, Millis limit) {
  auto outcome = co_await runtime::with_timeout(socket.async_read_some(into, kNoThrow), limit);
  if (!outcome) co_return timed_out("reading", limit);
  auto [ec, n] = *outcome;
  if (ec) co_return io_failure("reading", ec);
  co_return n;
}

asio::awaitable<Status> write_all(Tcp::socket& socket, asio::const_buffer data, Millis limit) {
  auto outcome = co_await runtime::with_timeout(asio::async_write(socket, data, kNoThrow), limit);
  if (!outcome) co_return timed_out("writing", limit);
  auto [ec, n] = *outcome;
  if (ec) co_return io_failure("writing", ec);
  co_return Status{};
}

}  // namespace zolk::platform::net
