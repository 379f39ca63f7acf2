// The vocabulary for describing queries and table schemas. Nothing in the library builds,
// runs or translates these descriptions yet: Python can name the classes, and native code
// that describes a query or a table uses these records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolk::database {

enum class LogicalOperator : uint8_t { And, Or, Not };

enum class ComparisonOperator : uint8_t {
  Equal, NotEqual, GreaterThan, GreaterThanOrEqual, LessThan, LessThanOrEqual,
  Like, ILike, In, NotIn, IsNull, IsNotNull, Between,
};

enum class JoinType : uint8_t { Inner, Left, Right, Full };

// One condition: `column` compared with `value` (an array for In, NotIn and Between).
struct Criteria {
  std::string column;
  ComparisonOperator op = ComparisonOperator::Equal;
  nlohmann::json value;
  LogicalOperator logical = LogicalOperator::And;
};

struct SortOrder {
  std::string column;
  bool ascending = true;
};

struct JoinClause {
  JoinType join_type = JoinType::Inner;
  std::string table;
  std::string left_column;
  std::string right_column;
};

struct Pagination {
  uint64_t offset = 0;
  uint64_t limit = 0;
};

struct QueryBuilder {
  std::string table;
  std::vector<Criteria> where;
  std::vector<Criteria> having;
  std::vector<SortOrder> order_by;
  std::vector<JoinClause> joins;
  std::optional<std::vector<std::string>> select;
  std::optional<std::vector<std::string>> group_by;
  std::optional<Pagination> pagination;
};

struct ColumnDefinition {
  std::string name;
  std::string data_type;
  std::string default_value;
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;
  bool auto_increment = false;
};

struct IndexDefinition {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct ForeignKeyDefinition {
  std::string name;
  std::string column;
  std::string referenced_table;
  std::string referenced_column;
  std::string on_delete;
  std::string on_update;
};

struct TableDefinition {
  std::string name;
  std::string schema;
  std::vector<std::string> primary_key;
  std::vector<IndexDefinition> indexes;
  std::vector<ForeignKeyDefinition> foreign_keys;
  std::unordered_map<std::string, ColumnDefinition> columns;  // by column name
};

}  // namespace zolk::database
