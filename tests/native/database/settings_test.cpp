#include "database/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "database/pool.h"

namespace zolk::database {
namespace {

// The fields Python cannot read back: timeouts, TLS mode and statement cache size.
auto hidden_fields(const DatabaseConfig& c) {
  return std::tuple(c.connection_timeout_secs, c.idle_timeout_secs, c.max_lifetime_secs, c.ssl_mode,
                    c.statement_cache_size);
}

TEST(DatabaseConfig, FactoriesFillTheFieldsPythonCannotSee) {
  // Set variables must not reach the fixed fields.
  ::setenv("ZOLK_DB_PORT", "81", 1);
  EXPECT_EQ(hidden_fields(DatabaseConfig::postgres()), std::tuple(30u, 600u, 3600u, SslMode::Prefer, 100u));
  EXPECT_EQ(hidden_fields(DatabaseConfig::mysql()), std::tuple(30u, 600u, 3600u, SslMode::Prefer, 100u));
  EXPECT_EQ(hidden_fields(DatabaseConfig::sqlite_in_memory()), std::tuple(30u, 600u, 3600u, SslMode::Disable, 100u));
  ::unsetenv("ZOLK_DB_PORT");
}

TEST(DatabasePool, TakesPermitsAndLifetimesFromItsSettings) {
  DatabaseConfig c = DatabaseConfig::sqlite_in_memory();
  c.max_connections = 0;
  c.idle_timeout_secs = 7;
  c.max_lifetime_secs = UINT64_MAX;  // beyond what a duration holds: clamped, not wrapped
  DatabasePool pool(c);
  EXPECT_EQ(pool.permits(), 0u);
  EXPECT_EQ(pool.idle_timeout(), std::chrono::seconds(7));
  EXPECT_GT(pool.max_lifetime(), std::chrono::seconds(0));
}

}  // namespace
}  // namespace zolk::database
