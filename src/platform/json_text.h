// Writing JSON text by hand where a format is fixed byte for byte: string escaping as JSON
// requires (quote, backslash, controls; everything else as UTF-8), matching Python's
// json.dumps(..., ensure_ascii=False) and serde_json.
#pragma once

#include <string>
#include <string_view>

namespace zolk {

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

inline std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace zolk
