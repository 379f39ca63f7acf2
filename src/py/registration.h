// The checks that make a mistake in the module tables fail the import instead of passing
// silently. Python-free, so that tests/native/py/registration_test.cpp runs them on small
// tables; module.cpp runs them on the real ones at every import.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace zolk::py {

struct DeclaredClass {
  std::string_view key;
  const std::type_info* cpp_type = nullptr;  // null for classes without a C++ type of their own
  bool placeable = true;                     // false for classes reached through another (variants)
};

// The first fault of a registration, as the text of the SystemError it raises, or nothing:
// a placed key that no declared class answers; two declared classes backed by one C++ type; a declared class missing from `placed` (the keys
// the tables place, and those deliberately left unlisted).
inline std::optional<std::string> registration_fault(const std::vector<DeclaredClass>& declared,
                                                     const std::vector<std::string_view>& placed) {
  auto is_declared = [&](std::string_view key) {
    return std::any_of(declared.begin(), declared.end(), [&](const DeclaredClass& d) { return d.key == key; });
  };
  auto contains = [](const std::vector<std::string_view>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  auto quoted = [](std::string_view key) { return "'" + std::string(key) + "'"; };

  for (std::string_view key : placed)
    if (!is_declared(key)) return "zolk: no class is declared under the key " + quoted(key);
  for (size_t i = 0; i < declared.size(); ++i) {
    const DeclaredClass& d = declared[i];
    for (size_t j = 0; j < i && d.cpp_type; ++j)
      if (declared[j].cpp_type && *declared[j].cpp_type == *d.cpp_type)
        return "zolk: the key " + quoted(d.key) + " binds the C++ type already bound under " + quoted(declared[j].key);
    if (d.placeable && !contains(placed, d.key))
      return "zolk: the class declared under the key " + quoted(d.key) + " is placed in no module";
  }
  return std::nullopt;
}

}  // namespace zolk::py
