// The Python face of the queue subsystem: the message and statistics records, the settings
// and backend choice, the queue manager's four methods and the queue module. No Python call
// hands a message to a queue. Covered by tests/python/test_queue.py.
#include <tuple>

#include "py/bind/bind.h"
#include "py/bind/blocking.h"
#include "queue/manager.h"
#include "queue/message.h"
#include "queue/settings.h"

namespace zolk {
namespace {

using namespace queue;

// ---- Adapters: blocking calls, refused inside a running loop before anything is done ----

Task<Result<std::string>> create_named(std::shared_ptr<QueueManager> m, std::string name) {
  // The created queue itself is not handed to Python; a failure from create_queue passes on
  // unchanged.
  Result<std::shared_ptr<Queue>> made = co_await m->create_queue(name);
  if (!made.ok()) co_return std::move(made).error();
  // The name comes back exactly as it was given.
  co_return name;
}

// A registered name reads as an empty tuple, an unknown one as None.
Task<Result<std::optional<std::tuple<>>>> registered(std::shared_ptr<QueueManager> m, std::string name) {
  Result<std::shared_ptr<Queue>> found = co_await m->get_queue(std::move(name));
  if (!found.ok()) co_return std::move(found).error();
  // Only whether a queue exists crosses to Python: a null shared_ptr from get_queue becomes None,
  // any queue becomes an empty tuple.
  co_return *found ? std::optional<std::tuple<>>(std::tuple<>()) : std::nullopt;
}

// Pure in-process work, done inline; still refused inside a running loop as a blocking call.
py::Checked<QueueModule> make_module() {
  // The refusal is returned before QueueModule::create runs, so nothing is built when a loop is
  // running on this thread.
  if (auto refusal = py::refuse_blocking()) return *refusal;
  Result<QueueModule> module = QueueModule::create(QueueModule::python_settings());
  // The module's error is turned into a Python runtime error, prefixed so the caller sees which
  // step failed.
  if (!module.ok()) return py::runtime_error("Failed to create queue module: " + module.error().display());
  return std::move(module).value();
}

// The payload as text: get_payload_string's str conversion replaces every invalid byte
// sequence with U+FFFD.
std::string payload_bytes(const QueueMessage& m) { return std::string(m.payload.begin(), m.payload.end()); }

// ---- Classes ----

void bind_records(py::Registry& r) {
  // Python sees a message only through its constructors, its id and its payload text; no other
  // message field is exposed here.
  r.cls<QueueMessage>("ZOLKQueueMessage",
                      "Message structure for queue operations.\n\n"
                      "This struct represents a message that can be sent to and received from queues. It includes\n"
                      "a unique ID, payload, headers, timestamp, and retry information.")
      .init("ZOLKQueueMessage(payload)",
            [](py::ByteList payload) { return QueueMessage::create(std::move(payload.data)); })
      .static_method("py_new_with_string(payload)",
                     [](std::string_view text) {
                       // Each byte of the text becomes one payload byte, so get_payload_string
                       // returns the same text unchanged.
                       return QueueMessage::create(std::vector<uint8_t>(text.begin(), text.end()));
                     })
      .method("get_id($self)", [](const QueueMessage& m) { return m.id; })
      .method("get_payload_string($self)", &payload_bytes);

  // Only the constructor is bound: queue_name is set from it, and every other statistic keeps its
  // default and cannot be read from Python.
  r.cls<QueueStats>("ZOLKQueueStats",
                    "Statistics for queue monitoring.\n\n"
                    "This struct contains comprehensive statistics about a queue's performance and usage.")
      .init("ZOLKQueueStats(queue_name)", [](std::string name) {
        QueueStats stats;
        stats.queue_name = std::move(name);
        return stats;
      });
}

// Every settings field bound here is read and written as a plain value, with no check beyond type
// and range.
void bind_settings(py::Registry& r) {
  // ZOLKQueueConfig() and py_new_with_memory_backend both give the default QueueConfig: Memory
  // backend, kMemoryConnectionString, 10 connections. retry_policy and dead_letter_config have no
  // properties, so Python cannot reach them through this class.
  r.cls<QueueConfig>("ZOLKQueueConfig",
                     "Main queue configuration structure.\n\n"
                     "This structure contains all the configuration options for the queue system, including\n"
                     "backend selection, connection settings, timeouts, retry policies, and dead letter queue\n"
                     "configuration.")
      .init("ZOLKQueueConfig()", [] { return QueueConfig(); })
      .static_method("py_new_with_redis_backend(connection_string)", &QueueConfig::with_redis_backend)
      .static_method("py_new_with_memory_backend()", [] { return QueueConfig(); })
      .prop_rw("enabled", &QueueConfig::enabled).prop_doc("Whether the queue system is enabled")
      .prop_rw("backend_type", &QueueConfig::backend_type).prop_doc("The type of queue backend to use")
      .prop_rw("connection_string", &QueueConfig::connection_string)
      .prop_doc("Connection string for the queue backend")
      .prop_rw("max_connections", &QueueConfig::max_connections)
      .prop_doc("Maximum number of connections to the queue backend")
      .prop_rw("message_max_size", &QueueConfig::message_max_size).prop_doc("Maximum size of messages in bytes")
      .prop_rw("consumer_timeout_ms", &QueueConfig::consumer_timeout_ms)
      .prop_doc("Timeout for consumer operations in milliseconds")
      .prop_rw("producer_timeout_ms", &QueueConfig::producer_timeout_ms)
      .prop_doc("Timeout for producer operations in milliseconds");

  // The names are listed in the order of QueueBackendType's values, Memory 0 to Redis 3.
  // from_string never raises: "REDIS" gives Redis, while "" or "postgres" gives Memory.
  r.enumeration<QueueBackendType>("ZOLKQueueBackendType",
                                  "Enum representing supported queue backend types.\n\n"
                                  "This enum defines the different queue backends that can be used with the ZOLK "
                                  "queue system.",
                                  {"Memory", "RabbitMQ", "Kafka", "Redis"})
      .static_method("from_string(s)", [](std::string_view s) { return backend_type_from_string(s); });

  // Defaults from RetryPolicy: 3 retries, 1000 ms initial delay, 60000 ms maximum, multiplier 2.0.
  r.cls<RetryPolicy>("ZOLKRetryPolicy",
                     "Configuration for message retry behavior.\n\n"
                     "This structure defines the retry policy for failed messages, including maximum retry\n"
                     "attempts, initial delay, maximum delay, and backoff multiplier.")
      .init("ZOLKRetryPolicy()", [] { return RetryPolicy(); })
      .static_method("py_new_with_values(max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier)",
                     [](uint32_t max_retries, uint64_t initial_delay_ms, uint64_t max_delay_ms, double multiplier) {
                       // Aggregate initialisation follows the declaration order, so the arguments
                       // must stay in the order max_retries, initial_delay_ms, max_delay_ms,
                       // backoff_multiplier.
                       return RetryPolicy{max_retries, initial_delay_ms, max_delay_ms, multiplier};
                     })
      .prop_rw("max_retries", &RetryPolicy::max_retries)
      .prop_doc("Maximum number of retry attempts for a failed message")
      .prop_rw("initial_delay_ms", &RetryPolicy::initial_delay_ms)
      .prop_doc("Initial delay in milliseconds before the first retry")
      .prop_rw("max_delay_ms", &RetryPolicy::max_delay_ms).prop_doc("Maximum delay in milliseconds between retries")
      .prop_rw("backoff_multiplier", &RetryPolicy::backoff_multiplier)
      .prop_doc("Multiplier for exponential backoff (e.g., 2.0 for doubling delay each retry)");

  // py_new_enabled sets enabled, the queue name and ttl_hours through enabled_with;
  // max_retry_count keeps its default of 3.
  r.cls<DeadLetterConfig>("ZOLKDeadLetterConfig",
                          "Configuration for dead letter queue functionality.\n\n"
                          "This structure defines the configuration for dead letter queues, which are used to store\n"
                          "messages that have failed to process after maximum retry attempts.")
      .init("ZOLKDeadLetterConfig()", [] { return DeadLetterConfig(); })
      .static_method("py_new_enabled(dead_letter_queue_name, ttl_hours)", &DeadLetterConfig::enabled_with)
      .prop_rw("enabled", &DeadLetterConfig::enabled).prop_doc("Whether dead letter queue functionality is enabled")
      .prop_rw("max_retry_count", &DeadLetterConfig::max_retry_count)
      .prop_doc("Maximum number of retry attempts before a message is sent to the dead letter queue")
      .prop_rw("dead_letter_queue_name", &DeadLetterConfig::dead_letter_queue_name)
      .prop_doc("Name of the dead letter queue")
      .prop_rw("ttl_hours", &DeadLetterConfig::ttl_hours)
      .prop_doc("Time-to-live for messages in the dead letter queue in hours");
}

// The class wraps the shared_ptr, so each method gets the owning pointer and passes a copy into
// its coroutine, keeping the manager alive while block_on waits.
void bind_manager(py::Registry& r) {
  r.cls<std::shared_ptr<QueueManager>>(
       "ZOLKQueueManager",
       "Central queue management component.\n\n"
       "This struct is responsible for the lifecycle of queues, including creating, retrieving,\n"
       "listing, and deleting queues. It manages queues across different backend implementations.")
      .method("create_queue($self, name)",
              py::raises("Failed to create queue: {}",
                         [](const std::shared_ptr<QueueManager>& m, std::string name) {
                           // block_on runs the adapter to completion on this thread; a failure
                           // goes through the "Failed to create queue: {}" template of py::raises.
                           return py::block_on(create_named(m, std::move(name)));
                         }))
      .method("get_queue($self, name)",
              [](const std::shared_ptr<QueueManager>& m, std::string name) {
                // Unlike create and delete, this method has no py::raises template around it.
                return py::block_on(registered(m, std::move(name)));
              })
      .method("list_queues($self)",
              [](const std::shared_ptr<QueueManager>& m) { return py::block_on(m->list_queues()); })
      .method("delete_queue($self, name)",
              py::raises("Failed to delete queue: {}", [](const std::shared_ptr<QueueManager>& m, std::string name) {
                // The manager's delete_queue result is passed straight through block_on, with
                // failures formatted by the "Failed to delete queue: {}" template.
                return py::block_on(m->delete_queue(std::move(name)));
              }));

  // Construction goes through make_module, so ZOLKQueueModule() inside a running loop is refused
  // rather than blocking.
  r.cls<QueueModule>("ZOLKQueueModule",
                     "Main queue module that implements the asynchronous service-module contract.\n\n"
                     "This module provides the main entry point for the queue system, integrating with the\n"
                     "ZOLK service module system for lifecycle management.")
      .init("ZOLKQueueModule()", &make_module);
}

}  // namespace

// The records are registered first, then settings and the backend enum, then the manager and
// module classes.
void bind_queue(py::Registry& r) {
  bind_records(r);
  bind_settings(r);
  bind_manager(r);
}

}  // namespace zolk
