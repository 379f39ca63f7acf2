// Shared by the three configuration targets: a flattening that fails must leave what was
// already read untouched.
#pragma once

#include <cstdlib>
#include <string_view>

#include "config/sources.h"

namespace zolk::fuzz {

inline void flatten_keeping_entries_on_failure(bool (*flatten)(std::string_view, config::sources::Entries&),
                                               std::string_view input) {
  config::sources::Entries entries{{"kept", "1"}};
  if (!flatten(input, entries) && entries.size() != 1) std::abort();
}

}  // namespace zolk::fuzz
