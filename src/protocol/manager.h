// The protocol manager: wraps each message in a frame, counts it, and answers with a
// locally made delivery receipt inside a JSON reply. Nothing is transmitted.
//
// Every call runs on the calling thread and never waits for a lock: each of the three locks
// is only ever tried, and a held lock loses that step (a statistics update, a lookup) rather
// than blocking. The sequence number is one atomic fetch-and-add, so two messages of one
// manager never share a number, whatever threads send them.
// Covered by tests/native/protocol/manager_test.cpp and tests/python/test_protocol.py.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/types.h"

namespace zolk::protocol {

// Milliseconds since the Unix epoch, rounded down; 0 for a time before the epoch.
uint64_t unix_millis(std::chrono::system_clock::time_point t);

class ProtocolManager {
 public:
  static constexpr std::string_view kSourceId = "protocol_manager";

  ProtocolManager() = default;
  ProtocolManager(const ProtocolManager&) = delete;
  ProtocolManager& operator=(const ProtocolManager&) = delete;

  // Frames `payload` for `target` under the next sequence number and returns the reply JSON:
  //   {"success":true,"sequence_number":N,"target_id":"...","response_data":[...],"timestamp":T}
  // with the receipt's bytes as "response_data". A frame that cannot be written (a target
  // that is not UTF-8) gives "success":false and the error text's bytes instead, and counts
  // in `errors`. Never fails.
  std::string send_message(std::string_view target, std::string payload);

  // The delivery receipt for `frame` as compact JSON, members in one fixed order; empty when
  // a text in it is not valid UTF-8.
  std::string build_response_data(std::string_view target, const Frame& frame, uint64_t sequence,
                                  uint64_t timestamp) const;

  // Takes the default protocol from `config` and marks the manager initialized. False when
  // the flag's lock was held (the new default protocol stays in force).
  bool initialize(const ProtocolConfig& config);

  // Nullopt for an unknown identifier, and when the table's lock is held.
  std::optional<ConnectionInfo> connection_info(std::string_view connection_id) const;
  // True when an entry was removed; false when none was, or the lock was held.
  bool close_connection(std::string_view connection_id);

  // A copy of the counters; all zero when the lock was held.
  ProtocolStats stats() const;
  ProtocolType default_protocol() const { return default_protocol_.load(); }

 private:
  friend struct ProtocolManagerTestPeer;

  // A counter update, or a lost one when the lock is held; true when it was applied.
  template <class F>
  bool try_update_stats(F&& update);

  mutable std::shared_mutex stats_mutex_;
  ProtocolStats stats_;
  mutable std::shared_mutex connections_mutex_;
  std::unordered_map<std::string, ConnectionInfo> connections_;
  std::atomic<uint64_t> sequence_counter_{0};
  std::shared_mutex initialized_mutex_;
  bool initialized_ = false;
  std::atomic<ProtocolType> default_protocol_{ProtocolType::Global};
};

}  // namespace zolk::protocol
