// Redis replies as the client reads them: the bytes fed to the reply reader in pieces (the first
// input byte sets the piece size), each whole reply taken through every conversion the client
// uses, until the reader wants more bytes or has failed; the reply budget must admit the same
// bytes whether the input comes whole or in pieces. Also the server address parser and the
// redaction of addresses.
#include <cstdlib>

#include "../target.h"
#include "platform/redis/protocol.h"
#include "platform/redis/url.h"
#include "platform/text.h"

namespace zolk::fuzz {
namespace {

using platform::redis::Reply;

void convert(const Reply& reply) {
  reply.is_nil();
  if (reply.is_error()) reply.error_text();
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

void run(std::string_view input) {
  (void)platform::redis::parse_url(input);
  (void)platform::redact_url(input);
  if (input.empty()) return;
  const size_t piece = size_t(uint8_t(input[0])) % 16 + 1;
  input.remove_prefix(1);
  platform::redis::ReplyBudget whole(64, 8), pieces(64, 8);
  size_t admitted = 0;
  for (size_t at = 0; at < input.size(); at += piece) admitted += pieces.admit(input.substr(at, piece));
  if (whole.admit(input) != admitted || whole.refusal() != pieces.refusal()) std::abort();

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
