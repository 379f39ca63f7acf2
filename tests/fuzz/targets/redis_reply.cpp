// Redis replies as the client reads them: the bytes fed to the reply reader in pieces (the first
// input byte sets the piece size), each whole reply taken through every conversion the client
// uses, until the reader wants more bytes or has failed; the reply budget must admit the same
// bytes whether the input comes whole or in pieces, and no reply hiredis reads from the bytes
// it admits may break it: a status or error line past the line bound, more bytes or more
// aggregate elements than the budget's. A server's error text is quoted in part at most. Also
// the server address parser and the redaction of addresses.
#include <hiredis/hiredis.h>

#include <cstdlib>

#include "../target.h"
#include "platform/redis/protocol.h"
#include "platform/redis/url.h"
#include "platform/text.h"

namespace zolk::fuzz {
namespace {

using platform::redis::Reply;

// A budget small enough for short inputs to reach each of its bounds.
constexpr uint64_t kBytes = 64, kElements = 8, kLineBytes = 16;

void convert(const Reply& reply) {
  reply.is_nil();
  if (reply.is_error() && reply.error_text().size() > platform::redis::kErrorTextBytes + 3) std::abort();
  (void)reply.optional_text();
  (void)reply.integer();
  (void)reply.text_list();
}

// False once the reader has failed.
bool drain(platform::redis::ReplyReader& reader) {
  for (;;) {
    Result<std::optional<Reply>> next = reader.next();
    if (!next.ok()) return false;
    if (!next.value()) return true;
    convert(*next.value());
  }
}

// What one reply holds as the budget counts it (an integer's line is left out: hiredis keeps
// only its value); aborts on a status or error line past the bound.
void tally(const redisReply& r, uint64_t& bytes, uint64_t& elements) {
  switch (r.type) {
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      if (r.len > kLineBytes) std::abort();
      bytes += r.len + 1;  // and its CR
      break;
    case REDIS_REPLY_STRING:
      bytes += r.len;
      break;
    case REDIS_REPLY_ARRAY:
      elements += r.elements;
      for (size_t i = 0; i < r.elements; ++i) tally(*r.element[i], bytes, elements);
      break;
  }
}

// The replies hiredis reads from the bytes the budget admitted, each within the budget.
void check_admitted(std::string_view admitted) {
  redisReader* reader = redisReaderCreate();
  redisReaderFeed(reader, admitted.data(), admitted.size());
  void* reply = nullptr;
  while (redisReaderGetReply(reader, &reply) == REDIS_OK && reply) {
    uint64_t bytes = 0, elements = 0;
    tally(*static_cast<redisReply*>(reply), bytes, elements);
    freeReplyObject(reply);
    if (bytes > kBytes || elements > kElements) std::abort();
  }
  redisReaderFree(reader);
}

void run(std::string_view input) {
  (void)platform::redis::parse_url(input);
  (void)platform::redact_url(input);
  (void)platform::redact_urls_in(input);
  if (input.empty()) return;
  const size_t piece = size_t(uint8_t(input[0])) % 16 + 1;
  input.remove_prefix(1);
  platform::redis::ReplyBudget whole(kBytes, kElements, kLineBytes), pieces(kBytes, kElements, kLineBytes);
  size_t admitted = 0;
  for (size_t at = 0; at < input.size(); at += piece) admitted += pieces.admit(input.substr(at, piece));
  if (whole.admit(input) != admitted || whole.refusal() != pieces.refusal()) std::abort();
  check_admitted(input.substr(0, admitted));

  platform::redis::ReplyReader reader;
  for (size_t at = 0; at < input.size(); at += piece) {
    std::string_view chunk = input.substr(at, piece);
    reader.feed(chunk.data(), chunk.size());
    if (!drain(reader)) return;
  }
}

const Registration kTarget("redis_reply", &run);

}  // namespace
}  // namespace zolk::fuzz
