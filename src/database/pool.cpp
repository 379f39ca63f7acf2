// The pool record and its status line. Covered by tests/python/test_database.py.
#include "database/pool.h"

#include <limits>

#include <fmt/format.h>

namespace zolk::database {

namespace {

// Timeouts are whole seconds in the settings; a value beyond what the duration holds is
// clamped rather than wrapped into a small or negative one.
std::chrono::seconds whole_seconds(uint64_t secs) {
  using Rep = std::chrono::seconds::rep;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<Rep>::max());
  return std::chrono::seconds(static_cast<Rep>(secs > kMax ? kMax : secs));
}

}  // namespace

DatabasePool::DatabasePool(const DatabaseConfig& config)
    : config_(config),
      permits_(config.max_connections),
      idle_timeout_(whole_seconds(config.idle_timeout_secs)),
      max_lifetime_(whole_seconds(config.max_lifetime_secs)) {}

std::string DatabasePool::status() const {
  // Loaded one by one, in the order of the line (argument evaluation order is unspecified).
  const Counters& c = *counters_;
  const uint64_t active = c.active.load(), idle = c.idle.load(), total = c.total.load();
  const uint64_t queries = c.queries.load(), errors = c.errors.load();
  return fmt::format("Pool status - Active: {}, Idle: {}, Total: {}, Queries: {}, Errors: {}", active, idle, total,
                     queries, errors);
}

}  // namespace zolk::database
