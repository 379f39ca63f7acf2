// The Redis protocol through hiredis: commands formatted as arrays of bulk strings (so keys
// and values may hold any bytes) and replies decoded by hiredis's incremental reader. Bytes
// in, whole replies out; no I/O here. Covered by tests/native/platform/redis/protocol_test.cpp.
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

// Feeds bytes in, takes whole replies out. After a protocol error it stays failed.
class ReplyReader {
 public:
  ReplyReader();
  void feed(const char* data, size_t size);
  // A reply when one is complete, nothing when more bytes are needed, or the protocol error.
  Result<std::optional<Reply>> next();

 private:
  struct Free { void operator()(redisReader* r) const; };
  std::unique_ptr<redisReader, Free> reader_;
};

}  // namespace zolk::platform::redis
