// JSON configuration files: one document, members visited in ascending byte order of their
// names (nlohmann::json keeps objects in a std::map), numbers in the JSON writer's own text.
#include "config/sources.h"
#include "platform/json.h"

namespace zolk::config::sources {
namespace {

void walk(const nlohmann::json& v, const std::string& prefix, Entries& out) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      for (const auto& [name, member] : v.items()) walk(member, member_key(prefix, name), out);
      break;
    case T::array:
      for (size_t i = 0; i < v.size(); ++i) walk(v[i], item_key(prefix, i), out);
      break;
    case T::string:
      out.emplace_back(prefix, v.get_ref<const std::string&>());
      break;
    case T::null:
      out.emplace_back(prefix, std::string());
      break;
    case T::boolean:
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      out.emplace_back(prefix, v.dump());
      break;
    default:
      break;
  }
}

}  // namespace

bool flatten_json(std::string_view text, Entries& out) {
  std::string error;
  std::optional<nlohmann::json> doc = platform::parse_json(text, error);  // depth-limited to platform::kMaxJsonDepth
  if (!doc) return false;
  walk(*doc, std::string(), out);
  return true;
}

}  // namespace zolk::config::sources
