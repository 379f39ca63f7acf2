// Queue messages read from JSON, as the Redis and AMQP backends read what they fetch. A message
// that reads and writes back must read back the same.
#include <cstdlib>

#include "../target.h"
#include "queue/message.h"

namespace zolk::fuzz {
namespace {

void run(std::string_view input) {
  Result<queue::QueueMessage> message = queue::message_from_json(input);
  if (!message.ok()) return;
  Result<std::string> text = queue::to_json(message.value());
  if (!text.ok()) return;
  Result<queue::QueueMessage> again = queue::message_from_json(text.value());
  if (!again.ok() || !(again.value() == message.value())) std::abort();
}

const Registration kTarget("queue_message", &run);

}  // namespace
}  // namespace zolk::fuzz
