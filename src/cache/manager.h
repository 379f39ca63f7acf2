// The cache manager: one backend behind the cache contract, with values stored as JSON
// text, every operation logged on the facade (target zolk::cache::manager), and writes,
// deletes and clears announced as cache events on a broadcast channel of capacity 100.
// Covered by tests/native/cache/manager_test.cpp and tests/python/test_cache.py.
#pragma once

#include <memory>

#include "cache/backends/memory.h"
#include "cache/contract.h"
#include "platform/runtime/broadcast.h"

namespace zolk::cache {

struct CacheEvent {
  enum class Kind : uint8_t { Invalidate, InvalidatePattern, Clear };
  Kind kind = Kind::Clear;
  std::string text;  // the key of Invalidate, the pattern of InvalidatePattern

  // "Invalidate(key: k)", "InvalidatePattern(pattern: p)" or "Clear".
  std::string description() const;
};

// The text of one JSON string document, decoded in place; the JSON reader's complaint when
// `text` is anything else. The view points into `text`.
Result<std::string_view> decode_json_string(std::string& text);

class CacheManager {
 public:
  static constexpr size_t kEventCapacity = 100;

  explicit CacheManager(std::shared_ptr<Cache> backend);
  // A manager over a new, empty in-process backend.
  static CacheManager in_memory();

  // The operations, awaited on the caller's loop. Backend failures come back unchanged; a
  // stored text that is not one JSON string gives Other "Deserialization error: {}".
  Task<Result<std::optional<std::string>>> get(std::string_view key) const;
  Task<Status> set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) const;
  Task<Result<bool>> delete_(std::string_view key) const;
  Task<bool> exists(std::string_view key) const;
  Task<Status> clear() const;
  Task<CacheStats> stats() const;
  Task<Result<size_t>> cleanup_expired() const;

  // The same operations answered inline, for a manager over the in-process backend
  // (runs_inline()), which never waits. get_now leaves the value in `buffer` and returns a
  // view of it; `ascii`, when given, tells whether that view is known to be all ASCII.
  bool runs_inline() const { return memory_ != nullptr; }
  Result<std::optional<std::string_view>> get_now(std::string_view key, std::string& buffer) const;
  Result<std::optional<std::string_view>> get_now(std::string_view key, std::string& buffer, bool& ascii) const;
  Status set_now(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) const;
  Result<bool> delete_now(std::string_view key) const;
  bool exists_now(std::string_view key) const;
  Status clear_now() const;
  CacheStats stats_now() const;
  Result<size_t> cleanup_expired_now() const;

  // Sends the event to every receiver; never blocks, never fails. A receiver that does not
  // read keeps the 100 most recent events (the ring holds 128).
  void publish_event(CacheEvent event) const;
  // A receiver of the events published from now on.
  platform::runtime::Broadcast<CacheEvent>::Receiver subscribe() const { return events_.subscribe(); }

 private:
  void publish(CacheEvent::Kind kind, std::string_view text) const;
  void after_get_hit(std::string_view key) const;
  void after_set(std::string_view key, const Status& stored) const;
  void after_delete(std::string_view key, const Result<bool>& removed) const;
  void after_clear(const Status& cleared) const;
  void report_stats(const CacheStats& stats) const;
  void report_cleanup(const Result<size_t>& removed) const;

  std::shared_ptr<Cache> backend_;
  backends::MemoryCache* memory_;  // the backend itself when it is the in-process one
  platform::runtime::Broadcast<CacheEvent> events_;
  // Kept unread for the manager's life, so that every event has a receiver.
  platform::runtime::Broadcast<CacheEvent>::Receiver retained_;
};

}  // namespace zolk::cache
