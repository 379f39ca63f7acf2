// Opening a single connection (TCP, AUTH, SELECT) and its one-at-a-time requests.
#include "platform/redis/single_connection.h"

#include <utility>
#include <vector>

namespace zolk::platform::redis {

namespace asio = boost::asio;

asio::awaitable<Result<SingleConnection>> SingleConnection::open(const Url& url, std::chrono::milliseconds limit) {
  Result<net::Tcp::socket> socket = co_await net::connect(url.host, url.port, limit);
  if (!socket) co_return Error::redis(socket.error().text());
  SingleConnection connection(std::move(*socket), net::host_port(url.host, url.port), limit);
  Status ready = co_await connection.handshake(url);
  if (!ready) co_return std::move(ready).error();
  co_return std::move(connection);
}

asio::awaitable<Status> SingleConnection::handshake(const Url& url) {
  std::vector<std::pair<std::string, Command>> steps;
  if (!url.password.empty()) {
    if (url.username.empty()) steps.emplace_back("AUTH", Command({"AUTH", url.password}));
    else steps.emplace_back("AUTH", Command({"AUTH", url.username, url.password}));
  }
  if (url.database != 0) {
    std::string db = std::to_string(url.database);
    steps.emplace_back("SELECT " + db, Command({"SELECT", db}));
  }
  for (auto& [name, command] : steps) {
    Result<Reply> reply = co_await exchange(command);
    if (!reply) co_return std::move(reply).error();
    if (reply->is_error()) co_return Error::redis(name + " refused by " + peer_ + ": " + std::string(reply->error_text()));
  }
  co_return Status{};
}

asio::awaitable<Result<Reply>> SingleConnection::execute(const Command& command) {
  Result<Reply> reply = co_await exchange(command);
  if (reply && reply->is_error()) co_return Error::redis(std::string(reply->error_text()));
  co_return reply;
}

asio::awaitable<Result<Reply>> SingleConnection::exchange(const Command& command) {
  std::string_view wire = command.wire();
  Status written = co_await net::write_all(socket_, asio::buffer(wire.data(), wire.size()), limit_);
  if (!written) co_return Error::redis(peer_ + ": " + written.error().text());
  char buffer[4096];
  for (;;) {
    Result<std::optional<Reply>> reply = reader_.next();
    if (!reply) co_return Error::redis(peer_ + ": " + reply.error().text());
    if (*reply) co_return std::move(**reply);
    Result<size_t> n = co_await net::read_some(socket_, asio::buffer(buffer), limit_);
    if (!n) co_return Error::redis(peer_ + ": " + n.error().text());
    reader_.feed(buffer, *n);
  }
}

}  // namespace zolk::platform::redis
