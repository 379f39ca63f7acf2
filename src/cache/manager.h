// The cache manager: one backend behind the cache contract, with values stored as JSON
// text (value_text.h), every operation logged on the facade (target zolk::cache::manager),
// and writes, deletes and clears announced as cache events on a broadcast channel of
// capacity 100. It reads each backend's stored text (Cache::get_stored) and decodes it
// itself, so a value reads back the same over every backend.
// Covered by tests/native/cache/manager_test.cpp and tests/python/test_cache.py.
#pragma once

#include <memory>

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

  // The same operations answered inline, for a manager over a backend that offers them
  // (Cache::inline_access: the in-process one), which never waits. get_now leaves the value
  // in `buffer` and returns a view of it; `found`, when given, says whether that view is known
  // to be all ASCII and when the entry expires.
  struct Found {
    bool ascii = false;
    std::optional<uint64_t> expires_at;
  };
  bool runs_inline() const { return inline_ != nullptr; }
  Result<std::optional<std::string_view>> get_now(std::string_view key, std::string& buffer,
                                                  Found* found = nullptr) const;
  Status set_now(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) const;
  Result<bool> delete_now(std::string_view key) const;
  bool exists_now(std::string_view key) const;
  Status clear_now() const;
  CacheStats stats_now() const;
  Result<size_t> cleanup_expired_now() const;
  // Hits answered in front of the manager from values it read before (Python's memo of
  // strs), added to the backend's count so that stats shows every read.
  void count_hits(uint64_t hits) const { inline_->count_hits(hits); }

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
  InlineCache* inline_;  // the backend's inline operations, when it has them
  platform::runtime::Broadcast<CacheEvent> events_;
  // Kept unread for the manager's life, so that every event has a receiver.
  platform::runtime::Broadcast<CacheEvent>::Receiver retained_;
};

}  // namespace zolk::cache
