// Query results as plain records: a row (column names with one optional JSON value each)
// and a result (a shared, immutable row list and its counts). Nothing in the library runs
// queries, so Python only ever sees them empty; native code builds filled ones.
// Covered by tests/native/database/row_test.cpp and tests/python/test_database.py.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolk::database {

class DBRow {
 public:
  DBRow() = default;
  // values[i] belongs to columns[i]; a missing or absent entry is a missing value.
  DBRow(std::vector<std::string> columns, std::vector<std::optional<nlohmann::json>> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return columns_.size(); }
  bool empty() const { return columns_.empty(); }
  const std::vector<std::string>& column_names() const { return columns_; }

  // Names compare ignoring ASCII case only (ID matches id; other bytes must be equal).
  bool has_column(std::string_view name) const;
  // The text of the first matching column, when its value is a JSON string.
  std::optional<std::string> string_value(std::string_view name) const;
  // Column name to the value's compact JSON text (object keys sorted), or nullopt for a
  // missing value. A later column of exactly the same name replaces an earlier one.
  std::unordered_map<std::string, std::optional<std::string>> to_text_map() const;

 private:
  const nlohmann::json* value_at(size_t i) const;

  std::vector<std::string> columns_;
  std::vector<std::optional<nlohmann::json>> values_;
};

struct DBResult {
  // Shared between copies and never modified after creation, so it needs no lock.
  std::shared_ptr<const std::vector<DBRow>> rows = std::make_shared<const std::vector<DBRow>>();
  uint64_t row_count = 0;
  uint64_t affected_rows = 0;
  std::optional<int64_t> last_insert_id;
};

}  // namespace zolk::database
