// A small blocking HTTP client over libcurl for requests that carry secrets (client secrets in
// form bodies, bearer tokens): one easy handle per request, time limits on every request, and
// redirects followed only within the request's own origin, so that neither a secret nor an
// Authorization header ever reaches another host or leaves TLS. Proxies and TLS trust are
// libcurl's (the environment's *_proxy variables, the system's CA store).
// Covered by tests/native/platform/http_client_test.cpp and tests/python/test_oauth.py.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace zolk::platform::http {

using Header = std::pair<std::string, std::string>;
using FormPair = std::pair<std::string_view, std::string_view>;

// The most bytes the status, header and trailer lines of one reply may bring, counted together;
// past it the request fails. libcurl caps header lines alone at this same figure, but keeps
// every trailer line it is sent, without a bound, until the transfer ends.
constexpr size_t kMaxHeaderAndTrailerBytes = 300 * 1024;

struct Limits {
  std::chrono::milliseconds connect{10000};
  // The whole request: connecting, redirects, sending and receiving the body.
  std::chrono::milliseconds total{30000};
  int max_redirects = 10;
  // The most body bytes a reply may bring; a longer one is stopped as soon as it is seen to
  // be (from its declared length, or once the bytes passed the limit) and fails the request.
  size_t max_body = size_t(1) << 20;
};

enum class Method { Get, Post };

// Whether the body of a 2xx reply is wanted; a skipped one is never received.
enum class ReplyBody { Read, Skip };

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;  // beyond libcurl's own (Host, Accept: */*, Content-Length)
  std::optional<std::string> body;
  ReplyBody reply_body = ReplyBody::Read;
};

struct Response {
  long status = 0;
  // Read only for statuses 200 to 299 of a request that reads its reply body; otherwise the
  // transfer stops at the headers and the body stays empty.
  std::string body;
};

// A POST whose body is the form `pairs`, in their order, with its content type.
Request form_post(std::string url, const std::vector<FormPair>& pairs);
// A GET with "authorization: Bearer {token}".
Request bearer_get(std::string url, std::string_view token);

// Sends the request and waits for the reply, all within `limits.total`. Failures are
// HttpClientError whose text is a description: a kind ("builder error", "error sending
// request", "error following redirect", "request or response body error" for a body past
// `limits.max_body` or lines past kMaxHeaderAndTrailerBytes), " for url ({})" with the address
// (user and password removed) where one is at fault, and ": {}" with the cause. A request that
// cannot be built (an unusable address, a header value holding a control character) fails
// before anything is sent. A redirect to another origin is not followed: its reply is the
// answer. Each call has its own transfer: a failed or abandoned one leaves nothing behind for
// the next.
Result<Response> send(const Request& request, const Limits& limits = {});

// The body as one JSON document; HttpClientError "error decoding response body: {}" otherwise.
Result<nlohmann::json> json_body(const Response& response);

// application/x-www-form-urlencoded (WHATWG): ASCII letters, digits and *-._ as they are,
// space as "+", every other byte as %XX.
std::string form_urlencode(const std::vector<FormPair>& pairs);

// RFC 3986 percent-encoding of a query value: the unreserved characters as they are, every
// other byte as %XX.
std::string percent_encode(std::string_view text);

}  // namespace zolk::platform::http
