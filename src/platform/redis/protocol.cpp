// Command formatting and reply decoding on top of hiredis.
#include "platform/redis/protocol.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <new>

#include "platform/text.h"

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
std::string Reply::error_text() const { return platform::excerpt({reply_->str, reply_->len}, kErrorTextBytes); }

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

// The stream is a sequence of items, each a line starting with its type byte; a bulk string's
// line is followed by its bytes and a CRLF, an array's by its elements as further items. So
// one count of the items still due tells where a reply ends, without a stack of the nesting.
size_t ReplyBudget::admit(std::string_view data) {
  if (refusal_) return 0;
  size_t i = 0;
  while (i < data.size()) {
    if (skip_ > 0) {
      const size_t n = size_t(std::min<uint64_t>(skip_, data.size() - i));
      skip_ -= n;
      i += n;
      if (skip_ == 0) ++items_ended_;
      continue;
    }
    if (!in_line_) {
      if (pending_ == 0) {  // a new reply
        pending_ = 1;
        elements_ = bytes_ = 0;
      }
      type_ = data[i];
      if (std::string_view("+-:$*").find(type_) == std::string_view::npos) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", unsigned(uint8_t(type_)));
        return refuse(i, std::string("protocol error: unknown reply type byte ") + hex);
      }
      in_line_ = true;
      cr_ = false;
      line_ = 0;
      length_.clear();
      ++i;
      continue;
    }
    // Within a line, which ends at CRLF as hiredis reads it: a lone '\n' is part of the line.
    const size_t newline = data.find('\n', i);
    const size_t end = newline == std::string_view::npos ? data.size() : newline;
    const std::string_view part = data.substr(i, end - i);
    const bool ends_line = newline != std::string_view::npos && (part.empty() ? cr_ : part.back() == '\r');
    const bool lone_newline = newline != std::string_view::npos && !ends_line;
    const size_t size = part.size() + (lone_newline ? 1 : 0);
    if (type_ == '$' || type_ == '*') {
      // A sign, at most 20 digits and the CR: anything longer is no length.
      constexpr size_t kMaxLengthLine = 22;
      if (size > kMaxLengthLine - length_.size())
        return refuse(i + (kMaxLengthLine - length_.size()), "protocol error: invalid length in a reply");
      length_ += part;
      if (lone_newline) length_ += '\n';  // which makes the length unreadable, as it should
    } else {
      // Counted as they pass, never searched again: the text and its CR against the line's
      // bound, and against the reply's bytes.
      const uint64_t line_room = max_line_bytes_ + 1 - line_;
      const uint64_t byte_room = max_bytes_ - bytes_;
      if (size > line_room && line_room <= byte_room)
        return refuse(i + size_t(line_room),
                      "protocol error: a reply line holds more than " + std::to_string(max_line_bytes_) + " bytes");
      if (size > byte_room)
        return refuse(i + size_t(byte_room),
                      "protocol error: a reply holds more than " + std::to_string(max_bytes_) + " bytes");
      line_ += size;
      bytes_ += size;
    }
    if (!part.empty()) cr_ = part.back() == '\r';
    if (newline == std::string_view::npos) return data.size();
    if (ends_line && !finish_line()) return newline;  // hiredis never sees the line whole
    if (ends_line && skip_ == 0) ++items_ended_;      // a bulk string ends with its bytes
    if (lone_newline) cr_ = false;
    i = newline + 1;
  }
  return data.size();
}

// The line just ended; false when it is refused.
bool ReplyBudget::finish_line() {
  in_line_ = false;
  --pending_;
  if (type_ != '$' && type_ != '*') return true;
  std::string_view digits(length_);
  digits.remove_suffix(1);  // the CR
  if (digits == "-1") return true;  // nil
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || digits.front() == '-' || ec != std::errc() || end != digits.data() + digits.size())
    return refuse("protocol error: invalid length in a reply");
  if (type_ == '$') {
    if (n > max_bytes_ - bytes_)
      return refuse("protocol error: a reply holds more than " + std::to_string(max_bytes_) + " bytes");
    bytes_ += n;
    skip_ = n + 2;
    return true;
  }
  if (n > max_elements_ - elements_)
    return refuse("protocol error: a reply holds more than " + std::to_string(max_elements_) + " aggregate elements");
  elements_ += n;
  pending_ += n;
  return true;
}

size_t ReplyBudget::refuse(size_t admitted, std::string why) {
  refusal_ = std::move(why);
  return admitted;
}

bool ReplyBudget::refuse(std::string why) {
  refusal_ = std::move(why);
  return false;
}

void ReplyReader::Free::operator()(redisReader* r) const { redisReaderFree(r); }

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  if (!reader_) throw std::bad_alloc();
}

bool ReplyReader::feed(const char* data, size_t size) {
  const size_t admitted = budget_.admit({data, size});
  if (admitted > 0) redisReaderFeed(reader_.get(), data, admitted);
  return !budget_.refusal();
}

// hiredis resumes a reply at the item it stopped in, but searches that item's line from its
// start on each call: asked after every read while a long line grows, it would scan the line
// over and over (time quadratic in its length). Asked only once an item has ended, it scans
// each line about once.
Result<std::optional<Reply>> ReplyReader::next() {
  if (budget_.items_ended() != items_when_none_) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader_.get(), &reply) != REDIS_OK)
      return Error::redis("protocol error: " + std::string(reader_->errstr));
    if (reply) return std::optional<Reply>(Reply(static_cast<redisReply*>(reply)));
    items_when_none_ = budget_.items_ended();
  }
  if (budget_.refusal()) return Error::redis(*budget_.refusal());
  return std::optional<Reply>();
}

}  // namespace zolk::platform::redis
