// Database connection settings and the factories that fill them from ZOLK_DB_ variables.
// Nothing here connects to a server: the settings are a plain record.
// Covered by tests/python/test_database.py.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolk::database {

enum class DatabaseType : uint8_t { Postgres, MySQL, SQLite, MongoDB, Redis };
enum class SslMode : uint8_t { Disable, Prefer, Require };

// No field constrains another: empty texts, port 0 and zero sizes are all stored as given.
// The password is a secret: nothing in the library prints it, so keep it out of any text
// you build from these settings.
struct DatabaseConfig {
  DatabaseType database_type = DatabaseType::Postgres;
  std::string host;
  uint16_t port = 0;
  std::string database;
  std::string username;
  std::string password;
  uint32_t max_connections = 10;
  uint32_t min_idle_connections = 2;
  uint64_t connection_timeout_secs = 30;
  uint64_t idle_timeout_secs = 600;
  uint64_t max_lifetime_secs = 3600;
  SslMode ssl_mode = SslMode::Prefer;
  uint32_t statement_cache_size = 100;

  // From ZOLK_DB_HOST, ZOLK_DB_PORT, ZOLK_DB_NAME, ZOLK_DB_USER and ZOLK_DB_PASSWORD, read
  // afresh on every call. An absent variable (or one that is not valid UTF-8) gives the
  // default: "localhost", the engine's port, "zolk", "zolk" and an empty password. A port
  // that does not parse gives the engine's port too. Never fails.
  static DatabaseConfig postgres();
  static DatabaseConfig mysql();
  // An in-memory SQLite database; reads no variable.
  static DatabaseConfig sqlite_in_memory();
};

// The port rule of the factories: an optional '+', then one or more ASCII digits and
// nothing else, at most 65535. Leading zeros are fine.
std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace zolk::database
