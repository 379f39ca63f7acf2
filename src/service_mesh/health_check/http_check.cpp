// The HTTP check: one plain HTTP/1.1 request on a connection of its own, judged by the status
// of the response alone. No TLS, no redirects, no body read; the connection is closed after
// the response's status line. Covered by tests/native/service_mesh/health_check_test.cpp.
#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

#include "platform/net/tcp.h"
#include "service_mesh/health_check/health_check.h"

namespace zolk::service_mesh::health_check {
namespace {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// A response head longer than this is no HTTP server's answer.
constexpr size_t kMaxHead = 64 * 1024;

// RFC 9110 token characters: a method made of anything else could smuggle a second line.
bool is_method_token(std::string_view method) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (method.empty()) return false;
  for (char c : method)
    if (!std::isalnum(static_cast<unsigned char>(c)) && kSpecials.find(c) == std::string_view::npos) return false;
  return true;
}

struct Request {
  std::string host;  // for the connection, IPv6 without brackets
  uint16_t port = 80;
  std::string head;  // the request line and the host header
};

// The request for an http:// URI, or the client's refusal of any other scheme.
Result<Request> build_request(const boost::urls::url_view& uri, std::string_view method) {
  if (uri.scheme() != "http")
    return Error(ErrorKind::HttpClientError, fmt::format("unsupported scheme {}: this client speaks plain HTTP only",
                                                         std::string_view(uri.scheme())));
  Request request;
  request.host = uri.host_address();
  if (uri.has_port() && !uri.port().empty()) request.port = uri.port_number();
  std::string target = uri.encoded_path().empty() ? "/" : std::string(uri.encoded_path());
  if (uri.has_query()) target += "?" + std::string(uri.encoded_query());
  std::string host_header(uri.encoded_host());
  if (uri.has_port() && !uri.port().empty()) host_header += ":" + std::string(uri.port());
  request.head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n\r\n", method, target, host_header);
  return request;
}

// The status code of "HTTP/1.x NNN reason".
std::optional<uint16_t> parse_status_line(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return std::nullopt;
  uint16_t status = 0;
  auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
  if (ec != std::errc() || end != line.data() + 12 || status < 100) return std::nullopt;
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  return status;
}

// Reads until `received` holds `delimiter`; where it begins, or the client's error. Each
// search starts where a delimiter split by the last read could begin, so the bytes already
// searched are not searched again.
asio::awaitable<Result<size_t>> read_until(platform::net::Tcp::socket& socket, std::string& received,
                                           std::string_view delimiter, milliseconds limit) {
  char chunk[1024];
  size_t searched = 0;
  size_t found;
  while ((found = received.find(delimiter, searched)) == std::string::npos) {
    if (received.size() > kMaxHead) co_return Error(ErrorKind::HttpClientError, "invalid HTTP response");
    searched = received.size() >= delimiter.size() ? received.size() - delimiter.size() + 1 : 0;
    Result<size_t> n = co_await platform::net::read_some(socket, asio::buffer(chunk), limit);
    if (!n) co_return std::move(n).error();
    received.append(chunk, *n);
  }
  co_return found;
}

// 1xx answers other than 101 are interim: the response proper follows them.
bool is_interim(uint16_t status) { return status < 200 && status != 101; }

// Sends the request and reads the status line of the response, passing over interim answers.
// The rest of the response is not read. Errors are the client's.
asio::awaitable<Result<uint16_t>> exchange(const Request& request, milliseconds limit) {
  auto socket = co_await platform::net::connect(request.host, request.port, limit);
  if (!socket) co_return std::move(socket).error();
  if (Status sent = co_await platform::net::write_all(*socket, asio::buffer(request.head), limit); !sent.ok())
    co_return std::move(sent).error();
  std::string received;
  for (;;) {
    Result<size_t> line_end = co_await read_until(*socket, received, "\r\n", limit);
    if (!line_end) co_return std::move(line_end).error();
    std::optional<uint16_t> status = parse_status_line(std::string_view(received).substr(0, *line_end));
    if (!status) co_return Error(ErrorKind::HttpClientError, "invalid HTTP response");
    if (!is_interim(*status)) co_return *status;
    Result<size_t> head_end = co_await read_until(*socket, received, "\r\n\r\n", limit);
    if (!head_end) co_return std::move(head_end).error();
    received.erase(0, *head_end + 4);
  }
}

class HttpProvider final : public HealthCheckProvider {
 public:
  asio::awaitable<Result<HealthCheckResult>> check_health(std::string endpoint, HealthCheckConfig config) const override {
    WallTime start = std::chrono::system_clock::now();
    auto uri = boost::urls::parse_uri(endpoint);
    if (!uri) co_return Error(ErrorKind::ServiceMesh, "Invalid URI: " + uri.error().message());
    if (uri->host_address().empty()) co_return Error(ErrorKind::ServiceMesh, "Invalid URI: empty host");
    if (!is_method_token(config.method))
      co_return Error(ErrorKind::ServiceMesh, "Failed to build request: invalid HTTP method");

    Result<Request> request = build_request(*uri, config.method);
    if (!request) co_return finish_record(std::move(endpoint), start, false, request.error().text());
    // Named first: g++ 12 mis-parses a co_await whose arguments dereference a result.
    const Request& sending = request.value();
    milliseconds limit = duration_cast<milliseconds>(config.timeout);
    Result<uint16_t> status = co_await exchange(sending, limit);
    if (!status) co_return finish_record(std::move(endpoint), start, false, status.error().text());
    if (*status == config.expected_status) co_return finish_record(std::move(endpoint), start, true, std::nullopt, *status);
    co_return finish_record(std::move(endpoint), start, false,
                            fmt::format("Expected status code {}, got {}", config.expected_status, *status), *status);
  }
};

}  // namespace

std::shared_ptr<const HealthCheckProvider> http_provider() { return std::make_shared<const HttpProvider>(); }

}  // namespace zolk::service_mesh::health_check
