// JSON configuration files: one document, members visited in ascending byte order of their
// names (nlohmann::json keeps objects in a std::map), numbers in the JSON writer's own text.
#include "config/sources.h"
#include "platform/json.h"

namespace zolk::config::sources {
namespace {

bool walk(const nlohmann::json& v, const std::string& prefix, BoundedEntries& out) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object:
      for (const auto& [name, member] : v.items())
        if (!walk(member, member_key(prefix, name), out)) return false;
      return true;
    case T::array:
      for (size_t i = 0; i < v.size(); ++i)
        if (!walk(v[i], item_key(prefix, i), out)) return false;
      return true;
    case T::string:
      return out.add(prefix, v.get_ref<const std::string&>());
    case T::null:
      return out.add(prefix, std::string());
    case T::boolean:
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return out.add(prefix, v.dump());
    default:
      return true;
  }
}

}  // namespace

bool flatten_json(std::string_view text, Entries& out) {
  std::string error;
  std::optional<nlohmann::json> doc = platform::parse_json(text, error);  // depth-limited to platform::kMaxJsonDepth
  if (!doc) return false;
  BoundedEntries entries;
  if (!walk(*doc, std::string(), entries)) return false;
  entries.move_to(out);
  return true;
}

}  // namespace zolk::config::sources
