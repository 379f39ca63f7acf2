// The queue settings, the retry and dead-letter settings they hold, and the backend choice.
// Only backend_type and connection_string are read (by the queue manager); the other fields
// are values to set and read back, and nothing is checked beyond type and range.
// Covered by tests/python/test_queue.py.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolk::queue {

enum class QueueBackendType : uint8_t { Memory = 0, RabbitMQ = 1, Kafka = 2, Redis = 3 };

// The name's lower-case form compared with "memory", "rabbitmq", "kafka" and "redis"; any
// other text, the empty one included, gives Memory. Never fails.
QueueBackendType backend_type_from_string(std::string_view name);

// The Config error text of every attempt to use the Kafka backend, which is not built in.
inline constexpr const char* kKafkaDisabled =
    "Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend.";

struct RetryPolicy {
  uint32_t max_retries = 3;
  uint64_t initial_delay_ms = 1000;
  uint64_t max_delay_ms = 60000;
  double backoff_multiplier = 2.0;
};

struct DeadLetterConfig {
  bool enabled = false;
  uint32_t max_retry_count = 3;
  std::string dead_letter_queue_name = "dead_letter";
  uint32_t ttl_hours = 24;

  static DeadLetterConfig enabled_with(std::string queue_name, uint32_t ttl_hours);
};

// The in-process backend's pseudo-URL; that backend never reads it.
inline constexpr const char* kMemoryConnectionString = "memory://localhost";

struct QueueConfig {
  bool enabled = true;
  QueueBackendType backend_type = QueueBackendType::Memory;
  std::string connection_string = kMemoryConnectionString;
  uint32_t max_connections = 10;
  uint64_t message_max_size = 1048576;  // bytes
  uint64_t consumer_timeout_ms = 30000;
  uint64_t producer_timeout_ms = 5000;
  RetryPolicy retry_policy;
  std::optional<DeadLetterConfig> dead_letter_config;

  // The defaults with the Redis backend at `connection_string`.
  static QueueConfig with_redis_backend(std::string connection_string);
};

}  // namespace zolk::queue
