// The Redis cache backend's commands, its read rule and its counters.
#include "cache/backends/redis.h"

#include "platform/json.h"

namespace zolk::cache::backends {
namespace {

namespace redis = platform::redis;

// Wraps a client failure with the operation's prefix, so a failed set reads "Redis set error: "
// followed by the client's own text.
Error failed(std::string_view what, const Error& client_failure) {
  return Error::other(std::string(what) + ": " + client_failure.text());
}

// A character no JSON document can start with, whitespace aside: such text is returned as
// stored without running the JSON reader over it.
bool cannot_be_json(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  // Empty or all-whitespace text counts as not JSON, so get returns it exactly as stored.
  if (first == std::string_view::npos) return true;
  char c = text[first];
  // Allowed first characters: quote, brace, bracket, minus, digit, and t, f, n; "hello" skips the
  // reader, while "12abc" still reaches it.
  return !(c == '"' || c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n');
}

}  // namespace

Task<Result<std::shared_ptr<RedisCache>>> RedisCache::connect(std::string_view url, redis::ClientOptions options) {
  Result<redis::Url> parsed = redis::parse_url(url);
  if (!parsed) co_return failed("Redis client error", parsed.error());
  Result<redis::Client> client = co_await redis::Client::connect(std::move(*parsed), options);
  if (!client) co_return failed("Redis connection error", client.error());
  co_return std::make_shared<RedisCache>(std::move(*client));
}

Task<Result<redis::Reply>> RedisCache::send(redis::Command command) const {
  // Not a coroutine: the client's task is returned as it stands, with the command moved into it.
  return client_.execute(std::move(command));
}

Task<std::optional<std::string>> RedisCache::read_stored(std::string_view key) {
  redis::Command command({"GET", key});
  Result<redis::Reply> reply = co_await send(std::move(command));
  // A failed request and a reply that is not text both collapse to nothing below, so callers
  // cannot tell them from a missing key.
  Result<std::optional<std::string>> text = reply ? reply->optional_text() : std::move(reply).error();
  if (!text) co_return std::nullopt;
  co_return std::move(text).value();
}

Task<Result<std::optional<std::string>>> RedisCache::get_stored(std::string_view key) {
  std::optional<std::string> stored = co_await read_stored(key);
  (stored ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  co_return stored;
}

Task<Result<std::optional<std::string>>> RedisCache::get(std::string_view key) {
  std::optional<std::string> stored = co_await read_stored(key);
  if (!stored) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    co_return std::optional<std::string>();
  }
  std::string complaint;
  std::optional<nlohmann::json> json;
  // A text whose first character rules out JSON is never parsed; when the reader gives nothing,
  // json stays empty and the text is returned as stored.
  if (!cannot_be_json(*stored)) json = platform::parse_json(*stored, complaint);
  // A JSON value other than a string, such as {"a":1} or 42, reads as nothing and counts as
  // unreadable, neither a hit nor a miss.
  if (json && !json->is_string()) {
    unreadable_.fetch_add(1, std::memory_order_relaxed);
    co_return std::optional<std::string>();
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  if (!json) co_return stored;
  // A JSON string yields its content: the stored text "abc" with its quotes reads as abc, with its
  // escapes decoded by the reader.
  co_return std::optional<std::string>(std::move(json->get_ref<std::string&>()));
}

Task<Status> RedisCache::set(std::string_view key, std::string_view value, std::optional<uint64_t> ttl_seconds) {
  // The seconds text is built only for SETEX: a ttl of 60 sends SETEX key 60 value, and no ttl
  // sends SET key value.
  std::string seconds = ttl_seconds ? std::to_string(*ttl_seconds) : std::string();
  redis::Command command = ttl_seconds ? redis::Command({"SETEX", key, seconds, value}) : redis::Command({"SET", key, value});
  Result<redis::Reply> reply = co_await send(std::move(command));
  if (!reply) co_return failed("Redis set error", reply.error());
  co_return Status{};
}

Task<Result<bool>> RedisCache::delete_(std::string_view key) {
  redis::Command command({"DEL", key});
  Result<redis::Reply> reply = co_await send(std::move(command));
  // DEL answers with the number of keys it removed, so any nonzero count means the key was there.
  Result<int64_t> removed = reply ? reply->integer() : std::move(reply).error();
  if (!removed) co_return failed("Redis delete error", removed.error());
  co_return *removed != 0;
}

Task<Status> RedisCache::clear() {
  Result<std::vector<std::string>> names = co_await keys();
  if (!names) co_return std::move(names).error();
  // An empty namespace returns before sending, since the server refuses a DEL without a key.
  if (names->empty()) co_return Status{};
  std::vector<std::string> del;
  del.reserve(names->size() + 1);
  del.emplace_back("DEL");
  for (std::string& name : *names) del.push_back(std::move(name));
  redis::Command command(del);
  Result<redis::Reply> reply = co_await send(std::move(command));
  if (!reply) co_return failed("Redis clear error", reply.error());
  co_return Status{};
}

Task<CacheStats> RedisCache::stats() {
  CacheStats stats;
  // hits and hit_count carry the same counter, as do misses and miss_count; eviction_count carries
  // get's unreadable count.
  stats.hits = stats.hit_count = hits_.load(std::memory_order_relaxed);
  stats.misses = stats.miss_count = misses_.load(std::memory_order_relaxed);
  stats.eviction_count = unreadable_.load(std::memory_order_relaxed);
  uint64_t lookups = stats.hits + stats.misses;
  // The rate is over hits and misses only: 3 hits and 1 miss give 0.75, and no lookups give 0.0
  // instead of a division by zero.
  stats.avg_hit_rate = lookups == 0 ? 0.0 : static_cast<double>(stats.hits) / static_cast<double>(lookups);
  redis::Command command({"DBSIZE"});
  Result<redis::Reply> reply = co_await send(std::move(command));
  Result<int64_t> entries = reply ? reply->integer() : std::move(reply).error();
  // A failed request or a count below 1 leaves entries at 0.
  stats.entries = entries && *entries > 0 ? static_cast<size_t>(*entries) : 0;
  co_return stats;
}

Task<Result<size_t>> RedisCache::cleanup_expired() { co_return size_t{0}; }

Task<bool> RedisCache::exists(std::string_view key) {
  redis::Command command({"EXISTS", key});
  Result<redis::Reply> reply = co_await send(std::move(command));
  Result<int64_t> count = reply ? reply->integer() : std::move(reply).error();
  co_return count && *count != 0;
}

Task<Result<std::vector<std::string>>> RedisCache::keys() {
  redis::Command command({"KEYS", kKeyPattern});
  Result<redis::Reply> reply = co_await send(std::move(command));
  // KEYS lists only names under kKeyPattern, so clear and delete_by_pattern see only that
  // namespace.
  Result<std::vector<std::string>> names = reply ? reply->text_list() : std::move(reply).error();
  if (!names) co_return failed("Redis keys error", names.error());
  co_return std::move(*names);
}

}  // namespace zolk::cache::backends
