// The cache manager's operations in two forms sharing their logging, encoding and events:
// awaited over any backend, and inline over the in-process one. Log lines are formatted
// only when the facade has a sink. Covered by tests/native/cache/manager_test.cpp.
#include "cache/manager.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/json.h"
#include "platform/json_text.h"
#include "platform/log_facade.h"
#include "platform/text.h"

namespace zolk::cache {
namespace {

using platform::LogLevel;

template <class... A>
void log_line(LogLevel level, fmt::format_string<A...> format, A&&... args) {
  if (!platform::log_enabled()) return;
  platform::log_event(level, "zolk::cache::manager", fmt::format(format, std::forward<A>(args)...));
}

// The lifetime as the set line shows it: Some(n) or None.
std::string ttl_text(std::optional<uint64_t> ttl) { return ttl ? fmt::format("Some({})", *ttl) : "None"; }

// True for text that needs nothing but its two quotes to be a JSON string: no quote,
// reverse solidus or control byte; bytes past ASCII are left to the UTF-8 check. Eight bytes
// at a time, as every get and set passes its whole value through here.
bool plain_json_text(std::string_view s, bool& ascii) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero_byte = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  auto has_byte_below = [](uint64_t x, uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  uint64_t high_bits = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (has_byte_below(x, 0x20) | has_zero_byte(x ^ (kOnes * '"')) | has_zero_byte(x ^ (kOnes * '\\')))
      return false;
    high_bits |= x & kHighs;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
    high_bits |= c & 0x80;
  }
  ascii = high_bits == 0;
  return true;
}

// The value as a JSON string into `out`, and when asked whether it was plain ASCII text that
// only needed its quotes; fails only for text that is not UTF-8.
Status encode_json_string(std::string_view value, std::string& out, bool* plain_ascii = nullptr) {
  bool ascii = true;
  const bool plain = plain_json_text(value, ascii);
  if (plain_ascii) *plain_ascii = plain && ascii;
  if (!ascii || !plain) {
    if (auto bad = platform::invalid_utf8_at(value))
      return Error::other("Serialization error: " + platform::invalid_utf8_message(value, *bad));
  }
  out.clear();
  if (plain) {
    out.reserve(value.size() + 2);
    out += '"';
    out += value;
    out += '"';
  } else {
    platform::append_json_string(out, value);
  }
  return {};
}

const char* json_type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

}  // namespace

Result<std::string_view> decode_json_string(std::string& text) {
  bool ascii = true;
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
    if (plain_json_text(inner, ascii) && (ascii || platform::is_valid_utf8(inner))) return inner;
  }
  std::string error;
  std::optional<nlohmann::json> doc = platform::parse_json(text, error);
  if (!doc) return Error::other("Deserialization error: " + error);
  if (!doc->is_string())
    return Error::other(
        fmt::format("Deserialization error: invalid type: {}, expected a string", json_type_name(*doc)));
  text = doc->get<std::string>();
  return std::string_view(text);
}

std::string CacheEvent::description() const {
  switch (kind) {
    case Kind::Invalidate: return "Invalidate(key: " + text + ")";
    case Kind::InvalidatePattern: return "InvalidatePattern(pattern: " + text + ")";
    case Kind::Clear: break;
  }
  return "Clear";
}

CacheManager::CacheManager(std::shared_ptr<Cache> backend)
    : backend_(std::move(backend)),
      memory_(dynamic_cast<backends::MemoryCache*>(backend_.get())),
      events_(kEventCapacity),
      retained_(events_.subscribe()) {}

CacheManager CacheManager::in_memory() { return CacheManager(std::make_shared<backends::MemoryCache>()); }

// ---- What both forms share ----

void CacheManager::publish(CacheEvent::Kind kind, std::string_view text) const {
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

void CacheManager::after_set(std::string_view key, const Status& stored) const {
  if (stored.ok()) log_line(LogLevel::Debug, "[ZOLK.Cache] Successfully set cache key: {}", key);
  else log_line(LogLevel::Error, "[ZOLK.Cache] Failed to set cache key {}: {}", key, stored.error().display());
  publish(CacheEvent::Kind::Invalidate, key);
}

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
  publish(CacheEvent::Kind::Clear, {});
}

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
  if (removed.ok() && removed.value() > 0)
    log_line(LogLevel::Info, "[ZOLK.Cache] Cleanup completed: {} expired entries removed", removed.value());
}

// ---- Awaited over any backend ----

Task<Result<std::optional<std::string>>> CacheManager::get(std::string_view key) const {
  log_line(LogLevel::Debug, "[ZOLK.Cache] Getting cache key: {}", key);
  Result<std::optional<std::string>> found = co_await backend_->get(key);
  if (!found.ok() || !*found) {
    if (found.ok()) log_line(LogLevel::Debug, "[ZOLK.Cache] Cache miss for key: {}", key);
    co_return found;
  }
  after_get_hit(key);
  Result<std::string_view> value = decode_json_string(**found);
  if (!value.ok()) co_return std::move(value).error();
  co_return std::optional<std::string>(std::string(*value));
}

Task<Status> CacheManager::set(std::string_view key, std::string_view value,
                               std::optional<uint64_t> ttl_seconds) const {
  log_line(LogLevel::Debug, "[ZOLK.Cache] Setting cache key: {} with TTL: {}", key, ttl_text(ttl_seconds));
  std::string json;
  if (Status encoded = encode_json_string(value, json); !encoded.ok()) co_return encoded;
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

Result<std::optional<std::string_view>> CacheManager::get_now(std::string_view key, std::string& buffer) const {
  bool ascii;
  return get_now(key, buffer, ascii);
}

Result<std::optional<std::string_view>> CacheManager::get_now(std::string_view key, std::string& buffer,
                                                              bool& ascii) const {
  // The facade is asked once per read: the lines below are written only when it has a sink.
  const bool logging = platform::log_enabled();
  if (logging) log_line(LogLevel::Debug, "[ZOLK.Cache] Getting cache key: {}", key);
  backends::MemoryCache::Form form;
  if (!memory_->get_now(key, buffer, &form)) {
    if (logging) log_line(LogLevel::Debug, "[ZOLK.Cache] Cache miss for key: {}", key);
    return std::optional<std::string_view>();
  }
  if (logging) after_get_hit(key);
  // What this manager stored as plain ASCII is its quotes around the text itself.
  ascii = form == backends::MemoryCache::Form::PlainAscii;
  if (ascii) return std::optional<std::string_view>(std::string_view(buffer).substr(1, buffer.size() - 2));
  Result<std::string_view> value = decode_json_string(buffer);
  if (!value.ok()) return std::move(value).error();
  return std::optional<std::string_view>(*value);
}

Status CacheManager::set_now(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) const {
  log_line(LogLevel::Debug, "[ZOLK.Cache] Setting cache key: {} with TTL: {}", key, ttl_text(ttl_seconds));
  // Encoded into this thread's buffer, which keeps its size from call to call.
  thread_local std::string json;
  bool plain_ascii;
  if (Status encoded = encode_json_string(value, json, &plain_ascii); !encoded.ok()) return encoded;
  memory_->set_now(key, json, ttl_seconds,
                   plain_ascii ? backends::MemoryCache::Form::PlainAscii : backends::MemoryCache::Form::Opaque);
  Status stored;
  after_set(key, stored);
  return stored;
}

Result<bool> CacheManager::delete_now(std::string_view key) const {
  log_line(LogLevel::Debug, "[ZOLK.Cache] Deleting cache key: {}", key);
  Result<bool> removed = memory_->delete_now(key);
  after_delete(key, removed);
  return removed;
}

bool CacheManager::exists_now(std::string_view key) const { return memory_->exists_now(key); }

Status CacheManager::clear_now() const {
  log_line(LogLevel::Info, "[ZOLK.Cache] Clearing all cache entries");
  memory_->clear_now();
  Status cleared;
  after_clear(cleared);
  return cleared;
}

CacheStats CacheManager::stats_now() const {
  CacheStats s = memory_->stats_now();
  report_stats(s);
  return s;
}

Result<size_t> CacheManager::cleanup_expired_now() const {
  Result<size_t> removed = memory_->cleanup_expired_now();
  report_cleanup(removed);
  return removed;
}

}  // namespace zolk::cache
