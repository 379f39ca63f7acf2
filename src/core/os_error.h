// The text of an operating-system failure as this library shows it: the system's message and
// its error number, "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace zolk {

// The error code of an errno value.
inline std::error_code errno_code(int errno_value) { return {errno_value, std::generic_category()}; }

std::string os_error_text(const std::error_code& ec);

}  // namespace zolk
