// The backend of each backend type. Covered by tests/native/queue/manager_test.cpp.
#include "queue/backends/backend.h"

#include "queue/backends/amqp.h"
#include "queue/backends/memory.h"
#include "queue/backends/redis.h"

namespace zolk::queue::backends {
namespace {

// Both refusals ignore their arguments and return the Config error kKafkaDisabled, so no Kafka
// connection or queue is ever made.
Task<Result<ConnectionHandle>> refuse_kafka_connection(std::string) { co_return Error(ErrorKind::Config, kKafkaDisabled); }

Task<Result<std::shared_ptr<Queue>>> refuse_kafka_queue(std::string, std::string) {
  co_return Error(ErrorKind::Config, kKafkaDisabled);
}

// owns is always false, so the manager never gives a connection back to a Kafka pool;
// opened_by_parent stays null.
constexpr Backend kKafkaBackend{
    .pooled = false,
    .open_connection = refuse_kafka_connection,
    .owns = [](const PooledConnection&) { return false; },
    .open_queue = refuse_kafka_queue,
};

}  // namespace

const Backend& backend_for(QueueBackendType type) {
  switch (type) {
    case QueueBackendType::Memory:
      return kMemoryBackend;
    case QueueBackendType::RabbitMQ:
      return kAmqpBackend;
    case QueueBackendType::Redis:
      return kRedisBackend;
    case QueueBackendType::Kafka:
      // Kafka leaves the switch, and so does any value outside the enumerators; both end at the
      // Kafka descriptor.
      break;
  }
  return kKafkaBackend;
}

}  // namespace zolk::queue::backends
