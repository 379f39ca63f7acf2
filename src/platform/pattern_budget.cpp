// RE2 options for outside patterns (pattern_budget.h).
#include "platform/pattern_budget.h"

namespace zolk::platform {

re2::RE2::Options outside_pattern_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kPatternMemoryBytes);
  return options;
}

}  // namespace zolk::platform
