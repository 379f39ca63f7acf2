// Parsing of Redis URLs with Boost.URL.
#include "platform/redis/url.h"

#include <boost/url/parse.hpp>
#include <charconv>

#include "platform/net/tcp.h"

namespace zolk::platform::redis {
namespace {

// Every refusal carries this prefix and a fixed reason, never the parsed text, which may hold a
// password.
Error refused(std::string reason) { return Error::redis("invalid Redis URL: " + std::move(reason)); }

// Each byte is cast to unsigned char before tolower, which is undefined for negative values; this
// lets "REDIS" match a lower-case scheme.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// An empty path or a lone "/" means database 0. Otherwise it must be "/" then only digits that fit
// in uint32_t: "/3" gives 3, while "/3x", "/-1" and "/99999999999" are refused.
Result<uint32_t> parse_database(std::string_view path) {
  if (path.empty() || path == "/") return 0u;
  std::string_view digits = path.substr(1);
  uint32_t db = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), db);
  // The front check covers a path not starting with "/", which substr(1) would otherwise accept.
  if (path.front() != '/' || ec != std::errc() || end != digits.data() + digits.size())
    return refused("the path must be a database number, such as /0");
  return db;
}

// With no port the default 6379 is used. An empty port ("host:"), 0 and 70000 are each refused.
Result<uint16_t> parse_port(const boost::urls::url_view& url) {
  if (!url.has_port()) return uint16_t{6379};
  std::string_view digits = url.port();
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
    return refused("the port must be a number from 1 to 65535");
  return static_cast<uint16_t>(port);
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return refused("not an absolute URL");
  const boost::urls::url_view& url = *parsed;
  // This is tested before the general scheme check so that rediss gets its own message.
  if (equals_ignoring_case(url.scheme(), "rediss")) return refused("TLS (rediss://) is not supported; use redis://");
  if (!equals_ignoring_case(url.scheme(), "redis")) return refused("the scheme must be redis");
  if (!url.has_authority() || url.encoded_host().empty()) return refused("no host");

  Url out;
  // For IPv6 the address is kept without its brackets; other hosts are taken percent-decoded.
  out.host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.encoded_host_address())
                                                               : std::string(url.host());
  Result<uint16_t> port = parse_port(url);
  if (!port) return std::move(port).error();
  out.port = *port;
  Result<uint32_t> db = parse_database(url.encoded_path());
  if (!db) return std::move(db).error();
  out.database = *db;
  if (url.has_userinfo()) {
    out.username = url.user();
    out.password = url.password();
  }
  out.display = "redis://" + net::host_port(out.host, out.port) + "/" + std::to_string(out.database);
  return out;
}

}  // namespace zolk::platform::redis
