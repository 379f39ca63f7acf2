// Parsing and formatting of number texts (number_text.h). Floating-point conversion goes
// through std::from_chars / std::to_chars: correctly rounded and locale-free.
#include "platform/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/text.h"

namespace zolk::platform {
namespace {

// Anything that is not a digit or letter gives 99, so the caller's `d >= radix` check rejects it
// for every radix up to 36.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal grammar of parse_f64 without its sign. Fills the decimal exponent of the first
// non-zero digit (saturated), or reports an all-zero mantissa.
bool scan_decimal(std::string_view s, long long& magnitude, bool& all_zero) {
  size_t i = 0, int_digits = 0, frac_digits = 0;
  // For "123.4" the first non-zero digit is at integer index 0, giving -0, then plus 3 - 1 = 2,
  // for 1.234e2.
  long long first_nonzero = 0;  // decimal exponent of the first non-zero digit
  all_zero = true;
  while (i < s.size() && is_digit(s[i])) {
    if (all_zero && s[i] != '0') { all_zero = false; first_nonzero = -(long long)int_digits; }
    ++int_digits, ++i;
  }
  // Turns "index among the integer digits" into a power of ten by adding the integer part's length
  // minus one.
  if (!all_zero) first_nonzero += (long long)int_digits - 1;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      // The k-th digit after the point has exponent -k; for "0.05" the '5' is the second, so -2.
      if (all_zero && s[i] != '0') { all_zero = false; first_nonzero = -(long long)(frac_digits + 1); }
      ++frac_digits, ++i;
    }
  }
  // Needs at least one digit, so "" and "." fail.
  if (int_digits + frac_digits == 0) return false;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return false;
      // Stops growing at 1e9 so a long exponent cannot overflow, but every remaining character is
      // still checked as a digit.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return false;
  // Used only to choose between infinity and zero when from_chars reports the result out of range.
  magnitude = first_nonzero + exponent;
  return true;
}

template <class F>
std::optional<F> parse_float(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const F sign = negative ? F(-1) : F(1);
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) return sign * std::numeric_limits<F>::infinity();
  // A NaN drops any sign given.
  if (ascii_iequals(body, "nan")) return std::numeric_limits<F>::quiet_NaN();
  long long magnitude;
  bool all_zero;
  if (!scan_decimal(body, magnitude, all_zero)) return std::nullopt;
  F value{};
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // On out of range, from_chars leaves `value` as it was, so it is set here: "1e400" has magnitude
  // 400 and gives infinity, "1e-400" has -400 and gives zero.
  if (ec == std::errc::result_out_of_range) {
    value = magnitude > 0 ? std::numeric_limits<F>::infinity() : F(0);
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives negative zero.
  return sign * value;
}

}  // namespace

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Rejects when v * 10 + d would pass the maximum: v = 1844674407370955161 with d = 6 fails.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> parse_i64(std::string_view s, int radix) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t v = 0;
  const int64_t min = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    // Rejects when the next step would go below the minimum. For "-9223372036854775808", the last
    // step has v = -922337203685477580 and d = 8; the bound is equal, so it passes and lands
    // exactly on the minimum.
    if (v < (min + d) / radix) return std::nullopt;
    v = v * radix - d;
  }
  if (negative) return v;
  // The minimum has no positive counterpart, so "9223372036854775808" fails here.
  if (v == min) return std::nullopt;
  return -v;
}

std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }
std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }

}  // namespace zolk::platform
