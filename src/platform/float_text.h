// Texts of 64-bit floating-point numbers, always the shortest digit string that reads back
// as the same value. Two layouts:
//   plain_decimal  never an exponent, an integral value without a point: 55, 9.1, 0.0001,
//                  NaN, inf, -inf, -0 (the metrics export's number form);
//   debug_float    always a fractional part, an exponent for non-zero magnitudes below 1e-4
//                  or from 1e16 on: 0.1, 1.0, 1e-5, 1e16, NaN, inf, -0.0 (settings texts);
//   json_float     as debug_float, but positional down to 1e-5: 0.00001, 1e-6 (the JSON
//                  texts the schema validator shows).
// Covered by tests/native/platform/float_text_test.cpp.
#pragma once

#include <string>

namespace zolk::platform {

std::string plain_decimal(double v);
// plain_decimal appended to `out`, without a temporary (the metrics export's hot path).
void append_plain_decimal(std::string& out, double v);
std::string debug_float(double v);
std::string json_float(double v);

}  // namespace zolk::platform
