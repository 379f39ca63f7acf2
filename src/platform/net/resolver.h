// Name lookups that hear a time limit and an interruption. The system resolver (getaddrinfo:
// /etc/hosts, DNS, whatever the host's name service is set up with) holds its thread until it
// answers and cannot be told to stop, so lookups run on threads of the resolver's own and
// their answers come back to the asking task's loop; a task that stops waiting resumes at
// once, and the answer that comes later is dropped. Covered by
// tests/native/platform/net/resolver_test.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <tuple>

namespace zolk::platform::net {

using Endpoints = boost::asio::ip::tcp::resolver::results_type;

// The addresses of `host` for `port`, as Asio's resolver gives them (getaddrinfo, default
// flags); an IP literal is taken as it is, without a lookup. The error is the
// resolver's, or operation_aborted when the task was cancelled before the answer came.
//
// Lookups of one host and port under way at once share one system lookup, so a name that
// never answers holds one thread however often it is asked for; other names get threads of
// their own (up to a bound, past which they queue; a queued lookup every asker gave up on
// leaves the queue), and threads left idle for a few seconds end. `localhost` and the names
// /etc/hosts lists (a file of up to 1 MiB, read at each lookup) have a few threads of their
// own, so they never wait behind names the DNS does not answer. Any thread may call this; the
// answer resumes the task on its own executor.
boost::asio::awaitable<std::tuple<boost::system::error_code, Endpoints>> resolve(std::string host, uint16_t port);

}  // namespace zolk::platform::net
