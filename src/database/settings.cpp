// The environment factories of the database settings. Covered by tests/python/test_database.py.
#include "database/settings.h"

#include <cstdlib>

#include "platform/text.h"

namespace zolk::database {
namespace {

// These are the fallback ports from_environment uses when ZOLK_DB_PORT is unset, is not valid
// UTF-8, or is rejected by parse_port.
constexpr uint16_t kPostgresPort = 5432;
constexpr uint16_t kMySqlPort = 3306;

// A variable's value, or nullopt when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  // A value containing an invalid byte is treated like an unset variable, so the caller's default
  // applies.
  if (platform::invalid_utf8_at(text)) return std::nullopt;
  return std::string(text);
}

DatabaseConfig from_environment(DatabaseType type, uint16_t default_port) {
  DatabaseConfig c;
  c.database_type = type;
  c.host = env_text("ZOLK_DB_HOST").value_or("localhost");
  std::optional<std::string> port = env_text("ZOLK_DB_PORT");
  // Example: "+08080" loses its '+' and then reads the digits to 8080. "70000" passes 65535 at its
  // last digit, so parse_port gives nullopt and the engine's port is used instead.
  c.port = port ? parse_port(*port).value_or(default_port) : default_port;
  c.database = env_text("ZOLK_DB_NAME").value_or("zolk");
  c.username = env_text("ZOLK_DB_USER").value_or("zolk");
  c.password = env_text("ZOLK_DB_PASSWORD").value_or("");
  // Fields not set here keep the struct defaults from settings.h: 30, 600 and 3600 seconds for the
  // timeouts, and 100 for the statement cache.
  c.max_connections = 10;
  c.min_idle_connections = 2;
  c.ssl_mode = SslMode::Prefer;
  return c;
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint32_t(c - '0');
    if (value > 0xFFFF) return std::nullopt;  // also keeps long digit strings from wrapping
  }
  return static_cast<uint16_t>(value);
}

DatabaseConfig DatabaseConfig::postgres() { return from_environment(DatabaseType::Postgres, kPostgresPort); }

DatabaseConfig DatabaseConfig::mysql() { return from_environment(DatabaseType::MySQL, kMySqlPort); }

// Host, username and password stay empty and the timeouts keep their defaults; unlike the other
// two factories, this one reads no variable.
DatabaseConfig DatabaseConfig::sqlite_in_memory() {
  DatabaseConfig c;
  c.database_type = DatabaseType::SQLite;
  c.port = 0;
  c.database = ":memory:";
  c.max_connections = 10;
  c.min_idle_connections = 1;
  c.ssl_mode = SslMode::Disable;
  return c;
}

}  // namespace zolk::database
