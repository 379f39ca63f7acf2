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

// Bytes of a server's error reply that a failure quotes: real texts ("WRONGPASS invalid
// username-password pair or user is disabled.", a Lua script's error with its script and
// line) stay whole; a longer one is cut to an excerpt.
inline constexpr size_t kErrorTextBytes = 512;

// A decoded reply. Error replies never reach callers as replies: the client turns them
// into failures carrying the server's text.
class Reply {
 public:
  explicit Reply(redisReply* owned);

  bool is_nil() const;
  bool is_error() const;
  // The server's error text as failures quote it: whole up to kErrorTextBytes, else cut
  // there at a character (platform::excerpt) and marked "...".
  std::string error_text() const;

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

// What one type line may hold, besides: 64 KiB of text between its type byte and its CRLF.
// A server's status, error and integer lines are short (a Lua script's error, the longest,
// runs to a few hundred bytes), and a line can only be read once it is whole, so a line
// without this bound would be buffered up to the whole reply budget before anything could
// tell it from a reply. Length lines ('$', '*') are held to a sign and 20 digits.
inline constexpr uint64_t kMaxLineBytes = uint64_t(64) << 10;

// Follows the reply stream ahead of hiredis, reading only the type lines, so that a reply is
// refused at the line that declares or holds too much, before hiredis buffers a bulk string,
// reserves an array or buffers an overlong line for it (hiredis takes both lengths on trust,
// and looks for a line's end from the line's start again each time it is asked for a reply).
// Each byte is looked at once.
class ReplyBudget {
 public:
  explicit ReplyBudget(uint64_t max_bytes = kMaxReplyBytes, uint64_t max_elements = kMaxReplyElements,
                       uint64_t max_line_bytes = kMaxLineBytes)
      : max_bytes_(max_bytes), max_elements_(max_elements), max_line_bytes_(max_line_bytes) {}

  // How many leading bytes of `data`, the stream's next bytes, may go on to hiredis: all of
  // them, or those before the point where a reply went past its budget or broke the framing,
  // after which `refusal` says why and nothing more is admitted.
  size_t admit(std::string_view data);
  const std::optional<std::string>& refusal() const { return refusal_; }

  // How many items (a type line, or a bulk string with its bytes) the admitted bytes have
  // ended so far: a reply can only have become whole when this has grown.
  uint64_t items_ended() const { return items_ended_; }

 private:
  size_t refuse(size_t admitted, std::string why);  // returns `admitted`
  bool refuse(std::string why);                      // returns false
  bool finish_line();

  uint64_t max_bytes_;
  uint64_t max_elements_;
  uint64_t max_line_bytes_;
  std::optional<std::string> refusal_;
  uint64_t pending_ = 0;   // items still to come in the current reply; 0 between replies
  uint64_t elements_ = 0;  // aggregate elements declared so far in the current reply
  uint64_t bytes_ = 0;     // bytes declared or received so far in the current reply
  uint64_t skip_ = 0;      // bytes of a bulk string (and its CRLF) still to pass over
  uint64_t items_ended_ = 0;
  bool in_line_ = false;
  bool cr_ = false;        // the line's last byte so far was '\r'
  char type_ = 0;
  uint64_t line_ = 0;      // the bytes of a line other than '$' or '*' so far, its CR included
  std::string length_;     // the text of a '$' or '*' line so far
};

// Feeds bytes in, takes whole replies out. After a protocol error, or a reply past its
// budget, it stays failed. hiredis is asked for a reply only once an item has ended since it
// last had none, so that it never searches a line that is still growing.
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
  uint64_t items_when_none_ = 0;  // the budget's items_ended() when hiredis last had no reply
};

}  // namespace zolk::platform::redis
