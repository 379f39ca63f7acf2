// The Python face of database access: settings and their factories, the pool record, rows
// and results, and the query vocabulary (whose classes only the `database` submodule lists).
// Covered by tests/python/test_database.py.
#include "database/pool.h"
#include "database/query.h"
#include "database/row.h"
#include "database/settings.h"
#include "py/bind/bind.h"

namespace zolk {
namespace {

using namespace database;

// Each Python object holds its own DatabaseConfig, so these setters replace one field of
// one object; none checks its value.
void bind_settings(py::Registry& r) {
  // The member names are listed in the declaration order of DatabaseType in settings.h.
  r.enumeration<DatabaseType>("DatabaseType", "Enumeration of supported database engine types.",
                              {"Postgres", "MySQL", "SQLite", "MongoDB", "Redis"});
  // Python cannot name SslMode (no module lists it); its members are what the constructor's
  // ssl_mode accepts.
  r.enumeration<SslMode>("SslMode", "SSL/TLS connection mode for database connections.",
                         {"Disable", "Prefer", "Require"});

  // The constructor builds the record by aggregate initialisation in the struct's declared field
  // order. If a DatabaseConfig field is added or reordered, this list must change with it, or
  // values land in the wrong members.
  r.cls<DatabaseConfig>("ZOLKDatabaseConfig", "Configuration for database connections in ZOLK.")
      .init("ZOLKDatabaseConfig(database_type, host, port, database, username, password, max_connections, "
            "min_idle_connections, connection_timeout_secs, idle_timeout_secs, max_lifetime_secs, ssl_mode, "
            "statement_cache_size)",
            [](DatabaseType type, std::string host, uint16_t port, std::string database, std::string username,
               std::string password, uint32_t max_connections, uint32_t min_idle_connections,
               uint64_t connection_timeout_secs, uint64_t idle_timeout_secs, uint64_t max_lifetime_secs,
               SslMode ssl_mode, uint32_t statement_cache_size) {
              // The strings arrive by value and are moved in, so the record gets them without
              // another copy.
              return DatabaseConfig{type, std::move(host), port, std::move(database), std::move(username),
                                    std::move(password), max_connections, min_idle_connections,
                                    connection_timeout_secs, idle_timeout_secs, max_lifetime_secs, ssl_mode,
                                    statement_cache_size};
            })
      .static_method("create_postgres()", &DatabaseConfig::postgres)
      .static_method("create_mysql()", &DatabaseConfig::mysql)
      .static_method("create_sqlite()", &DatabaseConfig::sqlite_in_memory)
      .method("get_database_type($self)", [](const DatabaseConfig& c) { return c.database_type; })
      .method("set_database_type($self, _database_type)",
              [](DatabaseConfig& c, DatabaseType t) { c.database_type = t; })
      .method("get_host($self)", [](const DatabaseConfig& c) { return c.host; })
      .method("set_host($self, host)", [](DatabaseConfig& c, std::string v) { c.host = std::move(v); })
      .method("get_port($self)", [](const DatabaseConfig& c) { return c.port; })
      .method("set_port($self, port)", [](DatabaseConfig& c, uint16_t v) { c.port = v; })
      .method("get_database($self)", [](const DatabaseConfig& c) { return c.database; })
      .method("set_database($self, database)", [](DatabaseConfig& c, std::string v) { c.database = std::move(v); })
      .method("get_username($self)", [](const DatabaseConfig& c) { return c.username; })
      .method("set_username($self, username)", [](DatabaseConfig& c, std::string v) { c.username = std::move(v); })
      .method("get_password($self)", [](const DatabaseConfig& c) { return c.password; })
      .method("set_password($self, password)", [](DatabaseConfig& c, std::string v) { c.password = std::move(v); })
      .method("get_max_connections($self)", [](const DatabaseConfig& c) { return c.max_connections; })
      .method("set_max_connections($self, max_connections)",
              [](DatabaseConfig& c, uint32_t v) { c.max_connections = v; })
      .method("get_min_idle_connections($self)", [](const DatabaseConfig& c) { return c.min_idle_connections; })
      .method("set_min_idle_connections($self, min_idle_connections)",
              [](DatabaseConfig& c, uint32_t v) { c.min_idle_connections = v; });

  // The pool copies the config when it is built, so setters called afterwards on the Python config
  // do not reach it. get_config's lambda deduces a plain DatabaseConfig return type, so Python
  // receives a copy, and changing that copy leaves the pool's own settings as they were.
  r.cls<DatabasePool>("ZOLKDatabasePool", "")
      .init("ZOLKDatabasePool(config)", [](const DatabaseConfig& c) { return DatabasePool(c); })
      .method("status($self)", &DatabasePool::status)
      .method("get_config($self)", [](const DatabasePool& p) { return p.config(); });
}

// Registers rows and results. Python can construct both only empty, through their default
// constructors.
void bind_rows(py::Registry& r) {
  // get_length and is_empty_row count column names, not values, so a row with fewer values than
  // columns still reports every column.
  r.cls<DBRow>("ZOLKDBRow", "")
      .init("ZOLKDBRow()", [] { return DBRow(); })
      .method("get_length($self)", &DBRow::size)
      .method("is_empty_row($self)", &DBRow::empty)
      .method("check_has_column($self, name)", [](const DBRow& row, std::string_view name) {
        // Matches ignoring ASCII letter case only; the comparison itself lives in
        // DBRow::has_column.
        return row.has_column(name);
      })
      .method("get_string_value($self, name)", [](const DBRow& row, std::string_view name) {
        // Gives None in two cases: when no column matches, and when the first matching column's
        // value is missing or is not a JSON string. A later column of the same name is never
        // consulted.
        return row.string_value(name);
      })
      .method("get_column_names($self)", &DBRow::column_names)
      .method("to_dict($self)", &DBRow::to_text_map);

  // get_length, get_row_count and is_empty_result all read the stored row_count field, which is
  // not derived from the size of the shared row list. to_rows copies that list, so Python cannot
  // change the rows other copies of the result share.
  r.cls<DBResult>("ZOLKDBResult", "")
      .init("ZOLKDBResult()", [] { return DBResult(); })
      .method("get_affected_rows($self)", [](const DBResult& res) { return res.affected_rows; })
      .method("get_last_insert_id($self)", [](const DBResult& res) { return res.last_insert_id; })
      .method("is_empty_result($self)", [](const DBResult& res) { return res.row_count == 0; })
      .method("get_length($self)", [](const DBResult& res) { return res.row_count; })
      .method("get_row_count($self)", [](const DBResult& res) { return res.row_count; })
      .method("to_rows($self)", [](const DBResult& res) { return *res.rows; });
}

// Names only: no constructor, no operations, no documentation.
void bind_query_vocabulary(py::Registry& r) {
  r.cls<ColumnDefinition>("ColumnDefinition", "");
  r.cls<IndexDefinition>("IndexDefinition", "");
  r.cls<ForeignKeyDefinition>("ForeignKeyDefinition", "");
  r.cls<TableDefinition>("TableDefinition", "");
  // The member names follow the declaration order of ComparisonOperator in query.h.
  r.enumeration<ComparisonOperator>("ComparisonOperator", "",
                                    {"Equal", "NotEqual", "GreaterThan", "GreaterThanOrEqual", "LessThan",
                                     "LessThanOrEqual", "Like", "ILike", "In", "NotIn", "IsNull", "IsNotNull",
                                     "Between"});
  r.enumeration<LogicalOperator>("LogicalOperator", "", {"And", "Or", "Not"});
  r.cls<Criteria>("Criteria", "");
  r.cls<JoinClause>("JoinClause", "");
  r.cls<SortOrder>("SortOrder", "");
  r.cls<Pagination>("Pagination", "");
  r.cls<QueryBuilder>("QueryBuilder", "");
  r.enumeration<JoinType>("JoinType", "", {"Inner", "Left", "Right", "Full"});
}

}  // namespace

// Adds all three groups to the same registry, one after another, in a fixed order.
void bind_database(py::Registry& r) {
  bind_settings(r);
  bind_rows(r);
  bind_query_vocabulary(r);
}

}  // namespace zolk
