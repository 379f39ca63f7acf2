// TCP for the clients of the library (Redis, health checks): connect, read and write, each
// within a time limit and cancellable by the task that waits. Sockets are close-on-exec from
// their creation (no program the process starts inherits one), non-blocking with Nagle's delay
// off, as request/reply protocols want, and with TCP keepalive on, so that a peer gone without
// a reset fails the connection after about 30 s of silence. Failures are Io errors whose text
// names the peer and the cause. Covered by tests/native/platform/net/tcp_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolk::platform::net {

using Tcp = boost::asio::ip::tcp;
using Millis = std::chrono::milliseconds;

// "host:port", an IPv6 literal between brackets.
std::string host_port(std::string_view host, uint16_t port);

// Resolves `host` (an IP literal is taken as it is) and connects to the first of its
// addresses that accepts, all within `limit`, on the calling coroutine's executor. A lookup
// still under way when the limit or a cancellation ends the call is left to its own thread
// (resolver.h).
// "connecting to {peer} failed: {cause}" or "connecting to {peer} timed out after {n} ms",
// the peer's host as platform::redact_url shows it.
boost::asio::awaitable<Result<Tcp::socket>> connect(std::string host, uint16_t port, Millis limit);

// Reads what has arrived, at least one byte, within `limit`. The peer closing the connection
// is a failure: "connection closed by the peer".
boost::asio::awaitable<Result<size_t>> read_some(Tcp::socket& socket, boost::asio::mutable_buffer into, Millis limit);

// Writes all of `data` within `limit`.
boost::asio::awaitable<Status> write_all(Tcp::socket& socket, boost::asio::const_buffer data, Millis limit);

// The texts of the failures above, for callers that drive sockets themselves.
Error io_failure(std::string_view what, const boost::system::error_code& ec);
Error timed_out(std::string_view what, Millis limit);

}  // namespace zolk::platform::net
