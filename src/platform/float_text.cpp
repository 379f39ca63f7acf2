// Layouts of the shortest round-trip digits; see float_text.h.
#include "platform/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zolk::platform {
namespace {

struct Digits {
  bool negative;
  std::string digits;  // significant digits, no point
  int exponent;        // value = d.ddd × 10^exponent
};

// Finite, non-zero values only.
Digits shortest_digits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, size_t(r.ptr - buf));
  Digits d{false, {}, 0};
  size_t i = 0;
  if (s[i] == '-') { d.negative = true; ++i; }
  for (; i < s.size() && s[i] != 'e'; ++i)
    if (s[i] != '.') d.digits += s[i];
  d.exponent = std::atoi(std::string(s.substr(i + 1)).c_str());
  return d;
}

std::string positional(const Digits& d) {
  int point = d.exponent + 1;  // digits before the decimal point
  int k = int(d.digits.size());
  std::string out = d.negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(size_t(-point), '0');
    out += d.digits;
  } else if (point >= k) {
    out += d.digits;
    out.append(size_t(point - k), '0');
  } else {
    out += d.digits.substr(0, size_t(point));
    out += '.';
    out += d.digits.substr(size_t(point));
  }
  return out;
}

// Always a point or an exponent: positional for decimal exponents from `lowest` to 15
// (magnitudes from 10^lowest up to below 1e16), else d.ddde±x.
std::string pointed_float(double v, int lowest) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  Digits d = shortest_digits(v);
  if (d.exponent >= lowest && d.exponent <= 15) {
    std::string out = positional(d);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

}  // namespace

void append_plain_decimal(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else if (std::fabs(v) >= 0x1p53) {
    // Past 2^53 fixed notation writes the exact integer (1e23 as 99999999999999991611392),
    // which is no longer the shortest digits: place those and pad with zeros instead.
    out += positional(shortest_digits(v));
  } else {
    // Below 2^53 fixed notation without a precision is the shortest text that reads back
    // exactly (every integer there is representable, so no padding question arises).
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, size_t(r.ptr - buf));
  }
}

std::string plain_decimal(double v) {
  std::string out;
  append_plain_decimal(out, v);
  return out;
}

std::string debug_float(double v) { return pointed_float(v, -4); }

std::string json_float(double v) { return pointed_float(v, -5); }

}  // namespace zolk::platform
