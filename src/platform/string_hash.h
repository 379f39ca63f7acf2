// Hash maps keyed by std::string that are searched by std::string_view (or a literal) without
// building a string for the lookup: a transparent hash paired with std::equal_to<>.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zolk::platform {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// `map.find(view)` hashes the view itself; no std::string is made.
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace zolk::platform
