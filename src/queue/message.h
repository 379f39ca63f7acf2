// The unit every queue carries, its JSON form, and the figures every queue reports.
// The JSON form is the only representation of a message outside the process: the Redis
// and AMQP backends store and publish exactly what to_json writes and read it back with
// message_from_json. Covered by tests/native/queue/message_json_test.cpp and
// tests/python/test_queue.py.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "core/error.h"

namespace zolk::queue {

// A wall-clock time point: seconds since the Unix epoch (negative before it) and the
// nanoseconds within that second, 0 to 999999999.
struct MessageTime {
  int64_t secs = 0;
  uint32_t nanos = 0;

  static MessageTime now();
  bool operator==(const MessageTime&) const = default;
};

// A plain value: copying it copies every field, the headers included.
struct QueueMessage {
  // Declared so that QueueMessage is no aggregate: g++ 12 relocates an aggregate temporary
  // made inside a co_await expression (`co_await p->send(QueueMessage{})`) byte by byte, which
  // corrupts the header map's pointer into itself. Value-initialised temporaries are moved.
  QueueMessage() = default;

  std::string id;                                        // a version-4 UUID, lower-case hyphenated
  std::vector<uint8_t> payload;                          // opaque bytes
  // A tree, not a hash map: a message is moved several times on its way through a queue, and
  // an empty tree moves and dies for a few pointer stores where a hash map clears its buckets.
  std::map<std::string, std::string> headers;
  MessageTime timestamp;                                 // when the message was made
  uint32_t retry_count = 0;                              // times handed back for retry
  uint32_t max_retries = 3;                              // carried with the message, read by no backend here

  // A fresh identifier, the wall clock read once, no headers, 0 retries of 3. Never fails.
  static QueueMessage create(std::vector<uint8_t> payload);

  bool operator==(const QueueMessage&) const = default;
};

// The compact JSON text: members id, payload (an array of byte values), headers,
// timestamp ({"secs_since_epoch":..,"nanos_since_epoch":..}), retry_count, max_retries.
// Fails with a Serde error for a time before the epoch, or for an id or header that is
// not UTF-8 text (it could not be read back).
Result<std::string> to_json(const QueueMessage& message);

// Reads one message from JSON bytes: the object form (members in any order, unknown members
// skipped, each known one exactly once, all six required) or the array form of the six
// values in order. Whitespace may surround tokens; nothing may follow the value; nesting is
// limited. Every failure is a Serde error whose text ends with the line and column where
// reading stopped, and no partial message is produced.
Result<QueueMessage> message_from_json(std::string_view json);

// The statistics record of a queue; backends fill it field by field. Counts not named by a
// backend stay 0.
struct QueueStats {
  std::string queue_name;
  uint64_t message_count = 0;      // messages waiting
  uint64_t processed_count = 0;
  uint64_t redelivered_count = 0;
  std::array<uint64_t, 4> extra_counters{};
  uint32_t consumer_count = 0;
  uint32_t producer_count = 0;

  bool operator==(const QueueStats&) const = default;
};

}  // namespace zolk::queue
