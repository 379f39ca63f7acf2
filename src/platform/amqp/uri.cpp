// AMQP URI parsing on rabbitmq-c's URL reader, plus the query parameters it does not know.
// Covered by tests/native/platform/amqp/uri_test.cpp.
#include "platform/amqp/uri.h"

#include <amqp.h>
#include <arpa/inet.h>

#include <charconv>
#include <optional>
#include <vector>

namespace zolk::platform::amqp {

namespace {

// inet_pton returns 1 only for a complete IPv4 or IPv6 address, and the 16-byte buffer holds
// either, so a host name, even one made of digits and dots that doesn't parse, is not a literal.
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::optional<uint32_t> read_count(std::string_view text) {
  uint32_t value = 0;
  // The whole text must be digits: "30s" stops at 's' and fails, and so do empty text, a sign and
  // a value past uint32.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Pairs split at '&' and then at their first '='; a known key with no '=' gets an empty value and
// fails. Each later repeat of a key overwrites the earlier one, and values are not
// percent-decoded.
Status apply_query(std::string_view query, ConnectionSettings& settings) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (key != "heartbeat" && key != "connection_timeout") continue;
    std::optional<uint32_t> number = read_count(value);
    if (!number) return Error::other("invalid AMQP URI: " + std::string(key) + " must be a whole number");
    if (key == "heartbeat") {
      // Zero stays allowed for heartbeat, so the range is 0 to 65535.
      if (*number > 65535) return Error::other("invalid AMQP URI: heartbeat must be at most 65535 seconds");
      settings.heartbeat = std::chrono::seconds(*number);
    } else {
      if (*number == 0) return Error::other("invalid AMQP URI: connection_timeout must be above 0");
      settings.timeout = std::chrono::milliseconds(*number);
    }
  }
  return {};
}

}  // namespace

Result<ConnectionSettings> parse_uri(std::string_view uri) {
  size_t question = uri.find('?');
  // Only the part before the first '?' goes to rabbitmq-c; the query is read here.
  std::string base(uri.substr(0, question));
  // amqp_parse_url writes into its buffer and points the fields into it.
  std::vector<char> buffer(base.begin(), base.end());
  buffer.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK)
    return Error::other("invalid AMQP URI: expected amqp://[user[:password]@]host[:port][/vhost] or amqps://...");
  ConnectionSettings settings;
  // The info fields point into `buffer`, so they are copied into strings while it still lives.
  settings.host = info.host;
  settings.port = info.port;
  settings.user = info.user;
  settings.password = info.password;
  settings.vhost = info.vhost;
  settings.tls = info.ssl;
  if (settings.tls && is_ip_literal(settings.host))
    return Error::other("invalid AMQP URI: amqps needs a host name, not an IP address, to check the broker's certificate");
  if (question != std::string_view::npos) {
    // The base is checked first, so its error wins over any query error.
    Status applied = apply_query(uri.substr(question + 1), settings);
    if (!applied.ok()) return std::move(applied).error();
  }
  return settings;
}

}  // namespace zolk::platform::amqp
