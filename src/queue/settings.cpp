// The backend name lookup and the settings' factories. Covered by tests/python/test_queue.py.
#include "queue/settings.h"

#include "platform/text.h"

namespace zolk::queue {

QueueBackendType backend_type_from_string(std::string_view name) {
  // Names are matched after full Unicode lower-casing. The only non-ASCII character whose
  // lower-case form is an ASCII letter of a name is the Kelvin sign (U+212A, to 'k'); every
  // other non-ASCII character leaves text that matches no name.
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string lowered;
  lowered.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, kKelvinSign.size()) == kKelvinSign) {
      lowered.push_back('k');
      i += kKelvinSign.size() - 1;
    } else if (static_cast<unsigned char>(name[i]) >= 0x80) {
      return QueueBackendType::Memory;
    } else {
      lowered.push_back(name[i]);
    }
  }
  lowered = platform::ascii_lower(lowered);
  if (lowered == "rabbitmq") return QueueBackendType::RabbitMQ;
  if (lowered == "kafka") return QueueBackendType::Kafka;
  if (lowered == "redis") return QueueBackendType::Redis;
  return QueueBackendType::Memory;
}

DeadLetterConfig DeadLetterConfig::enabled_with(std::string queue_name, uint32_t ttl_hours) {
  DeadLetterConfig c;
  c.enabled = true;
  c.dead_letter_queue_name = std::move(queue_name);
  c.ttl_hours = ttl_hours;
  return c;
}

QueueConfig QueueConfig::with_redis_backend(std::string connection_string) {
  QueueConfig c;
  c.backend_type = QueueBackendType::Redis;
  c.connection_string = std::move(connection_string);
  return c;
}

}  // namespace zolk::queue
