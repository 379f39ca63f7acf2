// Column lookups and the text form of a row. Covered by tests/native/database/row_test.cpp.
#include "database/row.h"

namespace zolk::database {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

const nlohmann::json* DBRow::value_at(size_t i) const {
  if (i >= values_.size() || !values_[i]) return nullptr;
  return &*values_[i];
}

bool DBRow::has_column(std::string_view name) const {
  for (const std::string& c : columns_)
    if (ascii_iequal(c, name)) return true;
  return false;
}

std::optional<std::string> DBRow::string_value(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!ascii_iequal(columns_[i], name)) continue;
    const nlohmann::json* v = value_at(i);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }
  return std::nullopt;
}

std::unordered_map<std::string, std::optional<std::string>> DBRow::to_text_map() const {
  std::unordered_map<std::string, std::optional<std::string>> out;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const nlohmann::json* v = value_at(i);
    // `replace` keeps a stray invalid byte in a text from turning the whole call into an error.
    out[columns_[i]] = v ? std::optional(v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                         : std::nullopt;
  }
  return out;
}

}  // namespace zolk::database
