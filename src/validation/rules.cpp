// The fourteen rules. The patterned ones share compiled patterns made once per process.
#include "validation/rules.h"

#include <charconv>
#include <mutex>

#include <re2/re2.h>

#include "platform/text.h"
#include "validation/pattern.h"
#include "validation/url.h"

namespace zolk::validation {
namespace {

// How a value reads as an integer for the value rules: an optional sign and ASCII digits,
// nothing else. Digit strings beyond the 64-bit range lie beyond every bound on their side.
struct IntegerReading {
  // value means something only when kind is Value; otherwise it stays 0.
  enum class Kind { NotInteger, Value, AboveRange, BelowRange } kind = Kind::NotInteger;
  int64_t value = 0;
};

// Examples: "+42" gives Value 42; "-9223372036854775808" gives Value INT64_MIN;
// "99999999999999999999" gives AboveRange and its negative gives BelowRange; "", "-", "+-1", "4.2"
// and " 7" give NotInteger.
IntegerReading read_integer(std::string_view value) {
  IntegerReading out;
  bool negative = !value.empty() && value[0] == '-';
  std::string_view digits = value;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return out;
  for (char c : digits)
    if (c < '0' || c > '9') return out;
  // Read with the sign so that the most negative value fits.
  std::string_view text = negative ? value : digits;
  int64_t v = 0;
  // std::from_chars accepts a leading minus but not a plus. That is why the sign was stripped and
  // positive values are read from the bare digits.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Every character was checked as a digit, so overflow is the only error left, and the sign alone
  // decides the side.
  if (ec == std::errc::result_out_of_range) {
    out.kind = negative ? IntegerReading::Kind::BelowRange : IntegerReading::Kind::AboveRange;
  } else {
    out.kind = IntegerReading::Kind::Value;
    out.value = v;
  }
  return out;
}

// Every finding of these rules names the field "value".
ValidationError finding(std::string message, const char* code) {
  return ValidationError::make("value", std::move(message), code);
}

// A fixed pattern, compiled on first use. The texts are ours and always compile.
class PatternRule final : public Rule {
 public:
  // pattern_ keeps only a view of the text, and name_, message_ and code_ keep only pointers, so
  // whatever is passed must outlive the rule.
  PatternRule(std::string_view pattern, const char* name, const char* message, const char* code)
      : pattern_(pattern), name_(name), message_(message), code_(code) {}
  std::optional<ValidationError> validate(std::string_view value) const override {
    // pattern_matches finds a match anywhere in the value, so a whole-value check depends on the
    // pattern's own anchors.
    if (pattern_matches(regex(), value)) return std::nullopt;
    return finding(message_, code_);
  }
  std::string_view name() const override { return name_; }

 private:
  // The pattern is compiled on the first validate, not when the rule is made. call_once makes
  // concurrent first calls compile it once, and compile_pattern's process-wide cache lets rules
  // with the same text share the result.
  const re2::RE2& regex() const {
    std::call_once(once_, [this] { re_ = compile_pattern(pattern_); });
    return *re_;
  }
  std::string_view pattern_;
  const char* name_;
  const char* message_;
  const char* code_;
  // These are mutable because regex fills them in from the const validate.
  mutable std::once_flag once_;
  mutable std::shared_ptr<const re2::RE2> re_;
};

class UrlRule final : public Rule {
 public:
  std::optional<ValidationError> validate(std::string_view value) const override {
    if (is_valid_url(value)) return std::nullopt;
    return finding("Invalid URL format", "URL");
  }
  std::string_view name() const override { return "Url"; }
};

class NotEmptyRule final : public Rule {
 public:
  // The loop has no step of its own: i moves only through next_code_point. A single code point
  // outside Unicode white space passes the value, so an empty value or one of only spaces and tabs
  // fails.
  std::optional<ValidationError> validate(std::string_view value) const override {
    for (size_t i = 0; i < value.size();)
      if (!platform::is_unicode_space(platform::next_code_point(value, i))) return std::nullopt;
    return finding("Value cannot be empty", "NOT_EMPTY");
  }
  std::string_view name() const override { return "NotEmpty"; }
};

class IpAddressRule final : public Rule {
 public:
  std::optional<ValidationError> validate(std::string_view value) const override {
    // Built once per process on first use. A format failure returns the pattern rule's own finding
    // before any octet is read.
    static const PatternRule format(kIpPattern, "IpAddress", "Invalid IP address format", "IP_ADDRESS");
    if (auto f = format.validate(value)) return f;
    // The pattern lets any Unicode digit through; an address is written in ASCII digits.
    for (char c : value)
      if (static_cast<unsigned char>(c) >= 0x80) return finding("Invalid IP address format", "IP_ADDRESS");
    size_t start = 0;
    while (start <= value.size()) {
      size_t dot = value.find('.', start);
      std::string_view part = value.substr(start, dot == value.npos ? value.npos : dot - start);
      unsigned number = 0;
      for (char c : part) number = number * 10 + unsigned(c - '0');  // at most three digits
      // This finding has a separate code, so a caller can tell a well-formed address with a large
      // octet from a malformed one.
      if (number > 255) return finding("IP address octet out of range", "IP_ADDRESS_RANGE");
      if (dot == value.npos) break;
      start = dot + 1;
    }
    return std::nullopt;
  }
  std::string_view name() const override { return "IpAddress"; }
};

class RangeRule final : public Rule {
 public:
  RangeRule(int64_t min, int64_t max) : min_(min), max_(max) {}
  std::optional<ValidationError> validate(std::string_view value) const override {
    IntegerReading r = read_integer(value);
    // A value that is not an integer at all passes. With range(1, 10), "5" and "abc" pass, while
    // "11", "0" and "99999999999999999999" fail; both bounds are inclusive.
    bool fails = r.kind == IntegerReading::Kind::AboveRange || r.kind == IntegerReading::Kind::BelowRange ||
                 (r.kind == IntegerReading::Kind::Value && (r.value < min_ || r.value > max_));
    if (!fails) return std::nullopt;
    return finding("Value must be between " + std::to_string(min_) + " and " + std::to_string(max_), "RANGE");
  }
  std::string_view name() const override { return "Range"; }

 private:
  int64_t min_, max_;
};

class MinValueRule final : public Rule {
 public:
  explicit MinValueRule(int64_t min) : min_(min) {}
  std::optional<ValidationError> validate(std::string_view value) const override {
    IntegerReading r = read_integer(value);
    // Only the low side counts. With min 0, "-1" and "-99999999999999999999" fail, while
    // "99999999999999999999" passes as lying above every minimum.
    bool fails = r.kind == IntegerReading::Kind::BelowRange ||
                 (r.kind == IntegerReading::Kind::Value && r.value < min_);
    if (!fails) return std::nullopt;
    return finding("Value must be at least " + std::to_string(min_), "MIN_VALUE");
  }
  std::string_view name() const override { return "MinValue"; }

 private:
  int64_t min_;
};

class MaxValueRule final : public Rule {
 public:
  explicit MaxValueRule(int64_t max) : max_(max) {}
  std::optional<ValidationError> validate(std::string_view value) const override {
    IntegerReading r = read_integer(value);
    // This mirrors MinValueRule: BelowRange and non-integers pass, and AboveRange fails.
    bool fails = r.kind == IntegerReading::Kind::AboveRange ||
                 (r.kind == IntegerReading::Kind::Value && r.value > max_);
    if (!fails) return std::nullopt;
    return finding("Value must be at most " + std::to_string(max_), "MAX_VALUE");
  }
  std::string_view name() const override { return "MaxValue"; }

 private:
  int64_t max_;
};

class MinLengthRule final : public Rule {
 public:
  explicit MinLengthRule(uint64_t min) : min_(min) {}
  std::optional<ValidationError> validate(std::string_view value) const override {
    // Length is what platform::code_point_count gives, not the byte size. The bound is inclusive,
    // so min 3 accepts a count of exactly 3.
    if (platform::code_point_count(value) >= min_) return std::nullopt;
    return finding("Value must be at least " + std::to_string(min_) + " characters", "MIN_LENGTH");
  }
  std::string_view name() const override { return "MinLength"; }

 private:
  uint64_t min_;
};

class MaxLengthRule final : public Rule {
 public:
  explicit MaxLengthRule(uint64_t max) : max_(max) {}
  std::optional<ValidationError> validate(std::string_view value) const override {
    // Also inclusive: max 0 accepts only a value whose count is 0.
    if (platform::code_point_count(value) <= max_) return std::nullopt;
    return finding("Value must be at most " + std::to_string(max_) + " characters", "MAX_LENGTH");
  }
  std::string_view name() const override { return "MaxLength"; }

 private:
  uint64_t max_;
};

class ContainsRule final : public Rule {
 public:
  explicit ContainsRule(std::string substring) : substring_(std::move(substring)) {}
  std::optional<ValidationError> validate(std::string_view value) const override {
    // A case-sensitive byte search. An empty substring is found at 0, so it passes every value.
    if (value.find(substring_) != value.npos) return std::nullopt;
    return finding("Value must contain '" + substring_ + "'", "CONTAINS");
  }
  std::string_view name() const override { return "Contains"; }

 private:
  std::string substring_;
};

template <class R, class... A>
RulePtr shared(A&&... args) {
  // Each rule is made const behind the shared pointer, so rules shared across builders are only
  // read through it.
  return std::make_shared<const R>(std::forward<A>(args)...);
}

}  // namespace

RulePtr url_rule() {
  // A function-local static: it is made on the first call, with initialization made thread-safe by
  // the language, and every later call returns the same rule object.
  static const RulePtr r = shared<UrlRule>();
  return r;
}
RulePtr uuid_rule() {
  static const RulePtr r = shared<PatternRule>(kUuidPattern, "Uuid", "Invalid UUID format", "UUID");
  return r;
}
RulePtr email_rule() {
  static const RulePtr r = shared<PatternRule>(kEmailPattern, "Email", "Invalid email format", "EMAIL");
  return r;
}
RulePtr base64_rule() {
  static const RulePtr r = shared<PatternRule>(kBase64Pattern, "Base64", "Invalid Base64 format", "BASE64");
  return r;
}
RulePtr numeric_rule() {
  static const RulePtr r = shared<PatternRule>(kNumericPattern, "Numeric", "Value must be a valid number", "NUMERIC");
  return r;
}
RulePtr alphanumeric_rule() {
  static const RulePtr r = shared<PatternRule>(kAlphanumericPattern, "Alphanumeric",
                                               "Value must contain only alphanumeric characters", "ALPHANUMERIC");
  return r;
}
RulePtr not_empty_rule() {
  static const RulePtr r = shared<NotEmptyRule>();
  return r;
}
RulePtr ip_address_rule() {
  static const RulePtr r = shared<IpAddressRule>();
  return r;
}
// Rules with parameters are made anew on each call, since their bounds or text differ.
RulePtr range_rule(int64_t min, int64_t max) { return shared<RangeRule>(min, max); }
RulePtr min_value_rule(int64_t min) { return shared<MinValueRule>(min); }
RulePtr max_value_rule(int64_t max) { return shared<MaxValueRule>(max); }
RulePtr min_length_rule(uint64_t min) { return shared<MinLengthRule>(min); }
RulePtr max_length_rule(uint64_t max) { return shared<MaxLengthRule>(max); }
RulePtr contains_rule(std::string substring) { return shared<ContainsRule>(std::move(substring)); }

}  // namespace zolk::validation
