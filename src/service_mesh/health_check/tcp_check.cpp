// The TCP check, and the gRPC check that is the same connect: healthy when a connection to
// the endpoint's address opens. Covered by tests/native/service_mesh/health_check_test.cpp.
#include <charconv>

#include "platform/net/tcp.h"
#include "service_mesh/health_check/health_check.h"

namespace zolk::service_mesh::health_check {
namespace {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "host:port", "a.b.c.d:port" or "[v6]:port".
std::optional<HostPort> split_address(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  HostPort out{std::string(host)};
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return out;
}

class TcpProvider final : public HealthCheckProvider {
 public:
  asio::awaitable<Result<HealthCheckResult>> check_health(std::string endpoint, HealthCheckConfig config) const override {
    WallTime start = std::chrono::system_clock::now();
    std::optional<HostPort> address = split_address(endpoint);
    if (!address) co_return finish_record(std::move(endpoint), start, false, "invalid socket address");
    auto limit = duration_cast<milliseconds>(config.timeout);
    Result<platform::net::Tcp::socket> socket = co_await platform::net::connect(address->host, address->port, limit);
    // The connection, if one opened, closes as the socket goes out of scope.
    if (!socket) co_return finish_record(std::move(endpoint), start, false, socket.error().text());
    co_return finish_record(std::move(endpoint), start, true);
  }
};

}  // namespace

std::shared_ptr<const HealthCheckProvider> tcp_provider() { return std::make_shared<const TcpProvider>(); }
std::shared_ptr<const HealthCheckProvider> grpc_provider() { return std::make_shared<const TcpProvider>(); }

}  // namespace zolk::service_mesh::health_check
