// The operating-system failure text. Covered by tests/native/core/error_test.cpp (Error::io).
#include "core/os_error.h"

namespace zolk {

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace zolk
