// The sanitizer and its settings: registered for Python with no behaviour, and used by
// nothing in the library.
#pragma once

namespace zolk::validation {

struct Sanitizer {};
struct SanitizationConfig {};

}  // namespace zolk::validation
