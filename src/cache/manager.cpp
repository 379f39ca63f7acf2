// The cache manager's operations in two forms sharing their logging, encoding and events:
// awaited over any backend, and inline over a backend that offers it. Log lines are formatted
// only when the facade has a sink. Covered by tests/native/cache/manager_test.cpp.
#include "cache/manager.h"

#include <fmt/format.h>

#include "cache/backend.h"
#include "cache/value_text.h"
#include "platform/log_facade.h"

namespace zolk::cache {
namespace {

using platform::LogLevel;

// Arguments are forwarded into fmt::format, whose format_string checks them against the
// placeholders at compile time; every line goes to the target zolk::cache::manager.
template <class... A>
void log_line(LogLevel level, fmt::format_string<A...> format, A&&... args) {
  if (!platform::log_enabled(level)) return;
  platform::log_event(level, "zolk::cache::manager", fmt::format(format, std::forward<A>(args)...));
}

// The lifetime as the set line shows it: Some(n) or None.
std::string ttl_text(std::optional<uint64_t> ttl) { return ttl ? fmt::format("Some({})", *ttl) : "None"; }

}  // namespace

// Clear breaks out of the switch to the shared return below, which also answers for any kind value
// outside the three enumerators.
std::string CacheEvent::description() const {
  switch (kind) {
    case Kind::Invalidate: return "Invalidate(key: " + text + ")";
    case Kind::InvalidatePattern: return "InvalidatePattern(pattern: " + text + ")";
    case Kind::Clear: break;
  }
  return "Clear";
}

// Members start in declaration order, which is why inline_ can read backend_ after it has been
// moved in, and retained_ can subscribe once events_ exists.
CacheManager::CacheManager(std::shared_ptr<Cache> backend)
    : backend_(std::move(backend)),
      inline_(backend_->inline_access()),
      events_(kEventCapacity),
      retained_(events_.subscribe()) {}

CacheManager CacheManager::in_memory() { return CacheManager(memory_backend()); }

// ---- What both forms share ----

void CacheManager::publish(CacheEvent::Kind kind, std::string_view text) const {
  // Either branch sends exactly one event. Only the logging branch builds a whole CacheEvent, so
  // that publish_event can write its description.
  if (platform::log_enabled()) publish_event(CacheEvent{kind, std::string(text)});
  // The slot's string keeps its buffer: a steady stream of sets allocates nothing here.
  else events_.send_in_place([&](CacheEvent& slot) {
    slot.kind = kind;
    slot.text.assign(text);
  });
}

void CacheManager::publish_event(CacheEvent event) const {
  log_line(LogLevel::Info, "[ZOLK.Cache] Publishing cache event: {}", event.description());
  events_.send(std::move(event));
}

void CacheManager::after_get_hit(std::string_view key) const {
  log_line(LogLevel::Debug, "[ZOLK.Cache] Cache hit for key: {}", key);
}

// The Invalidate event goes out whether or not the backend stored the value.
void CacheManager::after_set(std::string_view key, const Status& stored) const {
  if (stored.ok()) log_line(LogLevel::Debug, "[ZOLK.Cache] Successfully set cache key: {}", key);
  else log_line(LogLevel::Error, "[ZOLK.Cache] Failed to set cache key {}: {}", key, stored.error().display());
  publish(CacheEvent::Kind::Invalidate, key);
}

// A failed delete, and a delete of a key that was not there, still send the Invalidate event.
void CacheManager::after_delete(std::string_view key, const Result<bool>& removed) const {
  if (!removed.ok())
    log_line(LogLevel::Error, "[ZOLK.Cache] Failed to delete cache key {}: {}", key, removed.error().display());
  else if (removed.value()) log_line(LogLevel::Debug, "[ZOLK.Cache] Successfully deleted cache key: {}", key);
  else log_line(LogLevel::Debug, "[ZOLK.Cache] Cache key not found for deletion: {}", key);
  publish(CacheEvent::Kind::Invalidate, key);
}

void CacheManager::after_clear(const Status& cleared) const {
  if (cleared.ok()) log_line(LogLevel::Info, "[ZOLK.Cache] Successfully cleared all cache entries");
  else log_line(LogLevel::Error, "[ZOLK.Cache] Failed to clear cache: {}", cleared.error().display());
  // Clear carries no text, so the event's description is just "Clear".
  publish(CacheEvent::Kind::Clear, {});
}

// The first line shows the backend's own avg_hit_rate. The warning uses hits and misses instead:
// 40 hits and 70 misses give 110 operations, above 100, and a ratio of 0.3636, so it warns
// "36.36%". 30 hits and 60 misses, 90 in all, stay silent.
void CacheManager::report_stats(const CacheStats& s) const {
  log_line(LogLevel::Info, "[ZOLK.Cache] Cache Statistics: hits={}, misses={}, entries={}, hit_rate={:.2f}%", s.hits,
      s.misses, s.entries, s.avg_hit_rate * 100.0);
  const uint64_t total = s.hits + s.misses;
  if (total <= 100) return;
  const double ratio = double(s.hits) / double(total);
  if (ratio < 0.5)
    log_line(LogLevel::Warn, "[ZOLK.Cache] Warning: Low cache hit rate ({:.2f}%) with {} total operations",
             ratio * 100.0, total);
}

void CacheManager::report_cleanup(const Result<size_t>& removed) const {
  // A failed cleanup and a cleanup that removed nothing both write nothing.
  if (removed.ok() && removed.value() > 0)
    log_line(LogLevel::Info, "[ZOLK.Cache] Cleanup completed: {} expired entries removed", removed.value());
}

// ---- Awaited over any backend ----

Task<Result<std::optional<std::string>>> CacheManager::get(std::string_view key) const {
  log_line(LogLevel::Debug, "[ZOLK.Cache] Getting cache key: {}", key);
  Result<std::optional<std::string>> found = co_await backend_->get_stored(key);
  // A backend failure or a miss is returned unchanged. Only a successful miss is logged as a miss.
  if (!found.ok() || !*found) {
    if (found.ok()) log_line(LogLevel::Debug, "[ZOLK.Cache] Cache miss for key: {}", key);
    co_return found;
  }
  after_get_hit(key);
  // The stored text is one JSON string, and decoding it gives the original value.
  Result<std::string_view> value = decode_value(**found);
  if (!value.ok()) co_return std::move(value).error();
  // The decoded view is copied into an owned string before found goes out of scope.
  co_return std::optional<std::string>(std::string(*value));
}

Task<Status> CacheManager::set(std::string_view key, std::string_view value,
                               std::optional<uint64_t> ttl_seconds) const {
  log_line(LogLevel::Debug, "[ZOLK.Cache] Setting cache key: {} with TTL: {}", key, ttl_text(ttl_seconds));
  std::string json;
  // An encoding failure returns before the backend is touched, so nothing is logged as set and no
  // event is sent.
  if (Status encoded = encode_value(value, json); !encoded.ok()) co_return encoded;
  Status stored = co_await backend_->set(key, json, ttl_seconds);
  after_set(key, stored);
  co_return stored;
}

Task<Result<bool>> CacheManager::delete_(std::string_view key) const {
  log_line(LogLevel::Debug, "[ZOLK.Cache] Deleting cache key: {}", key);
  Result<bool> removed = co_await backend_->delete_(key);
  after_delete(key, removed);
  co_return removed;
}

// exists neither logs nor publishes.
Task<bool> CacheManager::exists(std::string_view key) const { co_return co_await backend_->exists(key); }

Task<Status> CacheManager::clear() const {
  log_line(LogLevel::Info, "[ZOLK.Cache] Clearing all cache entries");
  Status cleared = co_await backend_->clear();
  after_clear(cleared);
  co_return cleared;
}

Task<CacheStats> CacheManager::stats() const {
  CacheStats s = co_await backend_->stats();
  report_stats(s);
  co_return s;
}

Task<Result<size_t>> CacheManager::cleanup_expired() const {
  Result<size_t> removed = co_await backend_->cleanup_expired();
  report_cleanup(removed);
  co_return removed;
}

// ---- Inline over the in-process backend ----

Result<std::optional<std::string_view>> CacheManager::get_now(std::string_view key, std::string& buffer,
                                                              Found* found) const {
  // The facade is asked once per read: the lines below are written only when it has a sink.
  const bool logging = platform::log_enabled();
  // get_now and the other inline operations dereference inline_, so they are for a manager whose
  // runs_inline() is true.
  if (logging) log_line(LogLevel::Debug, "[ZOLK.Cache] Getting cache key: {}", key);
  InlineCache::Found stored;
  // False means a miss, and the buffer's contents are then not used.
  if (!inline_->get_now(key, buffer, &stored)) {
    if (logging) log_line(LogLevel::Debug, "[ZOLK.Cache] Cache miss for key: {}", key);
    return std::optional<std::string_view>();
  }
  if (logging) after_get_hit(key);
  // What this manager stored as plain ASCII is its quotes around the text itself.
  const bool ascii = stored.form == InlineCache::Form::PlainAscii;
  // found is optional: a null pointer skips this report.
  if (found) *found = {ascii, stored.expires_at};
  // The quotes are stripped without decoding. A buffer holding "abc" with its quotes has size 5,
  // and substr(1, 3) gives abc. The view points into buffer and lasts until the buffer next
  // changes.
  if (ascii) return std::optional<std::string_view>(std::string_view(buffer).substr(1, buffer.size() - 2));
  // An Opaque entry takes the full JSON decode into a view.
  Result<std::string_view> value = decode_value(buffer);
  if (!value.ok()) return std::move(value).error();
  return std::optional<std::string_view>(*value);
}

Status CacheManager::set_now(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) const {
  log_line(LogLevel::Debug, "[ZOLK.Cache] Setting cache key: {} with TTL: {}", key, ttl_text(ttl_seconds));
  // Encoded into this thread's buffer, which keeps its size from call to call.
  thread_local std::string json;
  bool plain_ascii;
  // encode_value also says whether its output is plain ASCII. That is stored as the entry's form,
  // so get_now can skip decoding.
  if (Status encoded = encode_value(value, json, &plain_ascii); !encoded.ok()) return encoded;
  // The inline set returns nothing, so stored below is a default Status. after_set then logs
  // success and sends the event.
  inline_->set_now(key, json, ttl_seconds, plain_ascii ? InlineCache::Form::PlainAscii : InlineCache::Form::Opaque);
  Status stored;
  after_set(key, stored);
  return stored;
}

Result<bool> CacheManager::delete_now(std::string_view key) const {
  log_line(LogLevel::Debug, "[ZOLK.Cache] Deleting cache key: {}", key);
  // delete_now's result drives the same three log outcomes and the event as the awaited delete.
  Result<bool> removed = inline_->delete_now(key);
  after_delete(key, removed);
  return removed;
}

bool CacheManager::exists_now(std::string_view key) const { return inline_->exists_now(key); }

Status CacheManager::clear_now() const {
  log_line(LogLevel::Info, "[ZOLK.Cache] Clearing all cache entries");
  inline_->clear_now();
  // clear_now returns nothing, so the default Status reports success.
  Status cleared;
  after_clear(cleared);
  return cleared;
}

CacheStats CacheManager::stats_now() const {
  // These statistics include any hits added through count_hits.
  CacheStats s = inline_->stats_now();
  report_stats(s);
  return s;
}

Result<size_t> CacheManager::cleanup_expired_now() const {
  // As in the awaited form, only a positive removal count is logged.
  Result<size_t> removed = inline_->cleanup_expired_now();
  report_cleanup(removed);
  return removed;
}

}  // namespace zolk::cache
