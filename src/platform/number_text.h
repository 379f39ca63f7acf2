// Number texts: reading integers and floating-point numbers from configuration text, and the
// plain positional form of a floating-point number. The grammars are strict (no white space,
// no locale) so a value means the same on every machine.
// Covered by tests/native/platform/number_text_test.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolk::platform {

// An optional '+', then one or more digits 0-9; nothing on overflow.
std::optional<uint64_t> parse_u64(std::string_view s);

// An optional '+' or '-', then one or more digits of the radix (2..36, letters in either
// case); nothing on overflow.
std::optional<int64_t> parse_i64(std::string_view s, int radix = 10);

// An optional sign, then digits with an optional point and fraction (at least one digit)
// and an optional exponent (e or E, optional sign, digits); or inf, infinity, nan in any
// case. The nearest value of the type; magnitudes beyond its range give infinity, below it
// zero.
std::optional<double> parse_f64(std::string_view s);
std::optional<float> parse_f32(std::string_view s);

}  // namespace zolk::platform
