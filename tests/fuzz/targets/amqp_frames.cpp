// AMQP frames as the connection reads them: the input is what a broker sends after the login,
// written into one end of a socket pair whose other end is a session's socket. rabbitmq-c
// splits and decodes the frames; the session dispatches them to two subscriptions (tags "a"
// on channel 1, "b" on channel 2), answers closings and cancels, and assembles deliveries.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "../target.h"
#include "platform/amqp/session.h"

namespace zolk::fuzz {
namespace {

using platform::amqp::DeliveryStream;
using platform::amqp::Session;

// More than a socket pair buffers would block the writer before the session reads.
constexpr size_t kMaxInput = 64 * 1024;

void run(std::string_view input) {
  if (input.size() > kMaxInput) return;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  {
    Session session;
    if (!session.adopt_socket(ends[0]).ok()) std::abort();
    auto a = std::make_shared<DeliveryStream>("a"), b = std::make_shared<DeliveryStream>("b");
    session.subscribe(1, a);
    session.subscribe(2, b);
    if (!input.empty() && ::write(ends[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      std::abort();
    ::shutdown(ends[1], SHUT_WR);  // the broker's side ends after the input
    while (session.read_arrived_frames()) {
    }
    if (session.usable(1).ok() || session.connected()) std::abort();  // the end of input loses it
    for (const auto& stream : {a, b}) stream->end_and_drain();
  }  // the session closes its socket
  ::close(ends[1]);
}

const Registration kTarget("amqp_frames", &run);

}  // namespace
}  // namespace zolk::fuzz
