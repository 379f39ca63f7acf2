// The Redis protocol through hiredis: commands formatted as arrays of bulk strings (so keys
// and values may hold any bytes) and replies decoded by hiredis's incremental reader, each
// reply within a budget of bytes and elements. Bytes in, whole replies out; no I/O here. Covered by tests/native/platform/redis/protocol_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct redisReply;
struct redisReader;

namespace zolk::platform::redis {

// One command on the wire, e.g. Command({"SET", key, value}).
class Command {
 public:
  Command(std::initializer_list<std::string_view> args) : Command(std::span(args.begin(), args.size())) {}
  explicit Command(std::span<const std::string_view> args);
  explicit Command(const std::vector<std::string>& args);

  std::string_view wire() const { return {bytes_.get(), size_}; }

 private:
  struct Free { void operator()(char* p) const; };
  std::unique_ptr<char, Free> bytes_;
  size_t size_ = 0;
};

// A decoded reply. Error replies never reach callers as replies: the client turns them
// into failures carrying the server's text.
class Reply {
 public:
  explicit Reply(redisReply* owned);

  bool is_nil() const;
  bool is_error() const;
  std::string_view error_text() const;

  // Conversions for the usual shapes; a reply of another shape is a RedisError
  // "unexpected reply: expected {what}, got {shape}".
  Result<std::optional<std::string>> optional_text() const;  // bulk string, status or nil
  Result<int64_t> integer() const;
  Result<std::vector<std::string>> text_list() const;        // array of bulk strings

 private:
  struct Free { void operator()(redisReply* r) const; };
  std::unique_ptr<redisReply, Free> reply_;
};

// What one reply may hold, whatever the server declares:
// - bytes: 512 MiB of bulk-string contents and simple lines, counted over the whole reply.
//   It is the server's own ceiling for one bulk string (proto-max-bulk-len), so a value any
//   Redis can store still reads back.
// - aggregate elements: 2^20, counted over nesting. The library's largest reply is KEYS over
//   the cache's namespace (BLPOP gives two elements, the rest none); a million names already
//   cost about 100 MB of reply objects, and a namespace that size is past what a KEYS walk,
//   which blocks the server, should serve.
inline constexpr uint64_t kMaxReplyBytes = uint64_t(512) << 20;
inline constexpr uint64_t kMaxReplyElements = uint64_t(1) << 20;

// Follows the reply stream ahead of hiredis, reading only the type lines, so that a reply is
// refused at the line that declares too much, before hiredis buffers a bulk string or
// reserves an array for it (hiredis takes both lengths on trust).
class ReplyBudget {
 public:
  explicit ReplyBudget(uint64_t max_bytes = kMaxReplyBytes, uint64_t max_elements = kMaxReplyElements)
      : max_bytes_(max_bytes), max_elements_(max_elements) {}

  // How many leading bytes of `data`, the stream's next bytes, may go on to hiredis: all of
  // them, or those before the point where a reply went past its budget or broke the framing,
  // after which `refusal` says why and nothing more is admitted.
  size_t admit(std::string_view data);
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  size_t refuse(size_t admitted, std::string why);  // returns `admitted`
  bool refuse(std::string why);                      // returns false
  bool finish_line();

  uint64_t max_bytes_;
  uint64_t max_elements_;
  std::optional<std::string> refusal_;
  uint64_t pending_ = 0;   // items still to come in the current reply; 0 between replies
  uint64_t elements_ = 0;  // aggregate elements declared so far in the current reply
  uint64_t bytes_ = 0;     // bytes declared or received so far in the current reply
  uint64_t skip_ = 0;      // bytes of a bulk string (and its CRLF) still to pass over
  bool in_line_ = false;
  bool cr_ = false;        // the line's last byte so far was '\r'
  char type_ = 0;
  std::string length_;     // the text of a '$' or '*' line so far
};

// Feeds bytes in, takes whole replies out. After a protocol error, or a reply past its
// budget, it stays failed.
class ReplyReader {
 public:
  ReplyReader();
  // False once a reply has gone past its budget: the bytes from that point on are dropped, and
  // the caller may stop reading.
  bool feed(const char* data, size_t size);
  // A reply when one is complete, nothing when more bytes are needed, or the protocol error
  // (a RedisError); replies completed before a refusal come out first.
  Result<std::optional<Reply>> next();

 private:
  struct Free { void operator()(redisReader* r) const; };
  std::unique_ptr<redisReader, Free> reader_;
  ReplyBudget budget_;
};

}  // namespace zolk::platform::redis
