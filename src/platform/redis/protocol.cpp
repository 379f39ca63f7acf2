// Command formatting and reply decoding on top of hiredis.
#include "platform/redis/protocol.h"

#include <hiredis/hiredis.h>

#include <cassert>
#include <new>

namespace zolk::platform::redis {
namespace {

std::string_view shape(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_STRING: return "a bulk string";
    case REDIS_REPLY_ARRAY: return "an array";
    case REDIS_REPLY_INTEGER: return "an integer";
    case REDIS_REPLY_NIL: return "nil";
    case REDIS_REPLY_STATUS: return "a status";
    case REDIS_REPLY_ERROR: return "an error";
  }
  return "an unknown reply";
}

Error unexpected(std::string_view expected, const redisReply& r) {
  return Error::redis("unexpected reply: expected " + std::string(expected) + ", got " + std::string(shape(r)));
}

bool is_text(const redisReply& r) { return r.type == REDIS_REPLY_STRING || r.type == REDIS_REPLY_STATUS; }

}  // namespace

void Command::Free::operator()(char* p) const { redisFreeCommand(p); }

Command::Command(std::span<const std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* out = nullptr;
  int n = redisFormatCommandArgv(&out, static_cast<int>(args.size()), argv.data(), lengths.data());
  if (n < 0) throw std::bad_alloc();  // hiredis fails here only when out of memory
  bytes_.reset(out);
  size_ = static_cast<size_t>(n);
}

Command::Command(const std::vector<std::string>& args) : Command([&] {
  std::vector<std::string_view> views(args.begin(), args.end());
  return Command(std::span<const std::string_view>(views));
}()) {}

void Reply::Free::operator()(redisReply* r) const { freeReplyObject(r); }

Reply::Reply(redisReply* owned) : reply_(owned) { assert(owned); }

bool Reply::is_nil() const { return reply_->type == REDIS_REPLY_NIL; }
bool Reply::is_error() const { return reply_->type == REDIS_REPLY_ERROR; }
std::string_view Reply::error_text() const { return {reply_->str, reply_->len}; }

Result<std::optional<std::string>> Reply::optional_text() const {
  if (is_nil()) return std::optional<std::string>();
  if (!is_text(*reply_)) return unexpected("a bulk string", *reply_);
  return std::optional<std::string>(std::in_place, reply_->str, reply_->len);
}

Result<int64_t> Reply::integer() const {
  if (reply_->type != REDIS_REPLY_INTEGER) return unexpected("an integer", *reply_);
  return static_cast<int64_t>(reply_->integer);
}

Result<std::vector<std::string>> Reply::text_list() const {
  if (reply_->type != REDIS_REPLY_ARRAY) return unexpected("an array", *reply_);
  std::vector<std::string> out;
  out.reserve(reply_->elements);
  for (size_t i = 0; i < reply_->elements; ++i) {
    const redisReply& e = *reply_->element[i];
    if (!is_text(e)) return unexpected("an array of bulk strings", e);
    out.emplace_back(e.str, e.len);
  }
  return out;
}

void ReplyReader::Free::operator()(redisReader* r) const { redisReaderFree(r); }

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (!reader_) throw std::bad_alloc();
}

void ReplyReader::feed(const char* data, size_t size) { redisReaderFeed(reader_.get(), data, size); }

Result<std::optional<Reply>> ReplyReader::next() {
  void* reply = nullptr;
  if (redisReaderGetReply(reader_.get(), &reply) != REDIS_OK)
    return Error::redis("protocol error: " + std::string(reader_->errstr));
  if (!reply) return std::optional<Reply>();
  return std::optional<Reply>(Reply(static_cast<redisReply*>(reply)));
}

}  // namespace zolk::platform::redis
