// The claims reader: one pass of nlohmann's SAX parser straight into JwtClaims, so that a
// repeated key is seen (a DOM keeps only the last) and no document tree is built on the
// checking path. Before it, a reader of the plain form this manager writes (no white space,
// no escapes, ASCII, only the five keys) reads the usual token at a fraction of the cost;
// anything else, errors included, goes to the SAX pass, which has the last word.
// Covered by tests/native/auth/claims_reader_test.cpp.
#include <nlohmann/json.hpp>

#include <emmintrin.h>

#include <cassert>
#include <cstring>

#include "auth/jwt.h"

namespace zolk::auth {
namespace {

using json = nlohmann::json;

enum class Field { Sub, Exp, Iat, Roles, Permissions, Skipped };
constexpr const char* kFieldNames[] = {"sub", "exp", "iat", "roles", "permissions"};
constexpr size_t kFieldCount = 5;

enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Object, Array, Binary };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Integer: return "negative integer";
    case Kind::Unsigned: return "unsigned integer";
    case Kind::Float: return "floating point";
    case Kind::String: return "string";
    case Kind::Object: return "map";
    case Kind::Array: return "sequence";
    case Kind::Binary: return "byte array";
  }
  return "value";
}

// Depth 0 is outside the document, 1 inside the claims object or array, 2 inside a role or
// permission list (or inside a skipped value, which may nest further).
class ClaimsSax final : public nlohmann::json_sax<json> {
 public:
  ClaimsSax(JwtClaims& out, std::string& error) : out_(out), error_(error) {}

  bool null() override { return value(Kind::Null); }
  bool boolean(bool) override { return value(Kind::Boolean); }
  bool number_integer(number_integer_t) override { return value(Kind::Integer); }
  bool number_unsigned(number_unsigned_t v) override { return value(Kind::Unsigned, nullptr, v); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Float); }
  bool string(string_t& s) override { return value(Kind::String, &s); }
  bool binary(binary_t&) override { return value(Kind::Binary); }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;  // a key inside a skipped value
    field_ = Field::Skipped;
    for (size_t i = 0; i < kFieldCount; ++i) {
      if (k != kFieldNames[i]) continue;
      if (seen_[i]) return fail(std::string("duplicate field `") + kFieldNames[i] + "`");
      seen_[i] = true;
      field_ = static_cast<Field>(i);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (error_.empty()) error_ = "invalid JSON at byte " + std::to_string(position);
    return false;
  }

 private:
  // Picks the field a value at depth 1 is for; false when the document cannot hold it.
  bool next_field() {
    if (!array_form_) return true;  // the key chose it
    if (elements_ == kFieldCount)
      return fail("invalid length: more than 5 elements, expected struct ZOLKJWTClaims with 5 elements");
    field_ = static_cast<Field>(elements_++);
    return true;
  }

  bool value(Kind kind, string_t* s = nullptr, uint64_t u = 0) {
    if (depth_ == 0) return top_level_type(kind);
    if (depth_ == 1) {
      if (!next_field()) return false;
      switch (field_) {
        case Field::Sub:
          if (kind != Kind::String) return type_error(kind, "a string");
          out_.sub = std::move(*s);
          return true;
        case Field::Exp:
        case Field::Iat:
          if (kind != Kind::Unsigned) return type_error(kind, "an integer from 0 to 2^64 - 1");
          (field_ == Field::Exp ? out_.exp : out_.iat) = u;
          return true;
        case Field::Roles:
        case Field::Permissions: return type_error(kind, "a sequence of strings");
        case Field::Skipped: return true;
      }
    }
    if (in_list_ && depth_ == 2) {
      if (kind != Kind::String) return type_error(kind, "a string");
      (field_ == Field::Roles ? out_.roles : out_.permissions).push_back(std::move(*s));
    }
    return true;
  }

  bool open(Kind kind) {
    if (depth_ == 0) {
      array_form_ = kind == Kind::Array;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      if (!next_field()) return false;
      if (field_ == Field::Roles || field_ == Field::Permissions) {
        if (kind != Kind::Array) return type_error(kind, "a sequence of strings");
        in_list_ = true;
      } else if (field_ != Field::Skipped) {
        return type_error(kind, field_ == Field::Sub ? "a string" : "an integer from 0 to 2^64 - 1");
      }
    } else if (in_list_ && depth_ == 2) {
      return type_error(kind, "a string");
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ == 1) in_list_ = false;
    if (depth_ != 0) return true;
    if (array_form_) {
      if (elements_ < kFieldCount)
        return fail("invalid length " + std::to_string(elements_) + ", expected struct ZOLKJWTClaims with 5 elements");
      return true;
    }
    for (size_t i = 0; i < kFieldCount; ++i)
      if (!seen_[i]) return fail(std::string("missing field `") + kFieldNames[i] + "`");
    return true;
  }

  bool top_level_type(Kind kind) {
    return fail(std::string("invalid type: ") + kind_name(kind) + ", expected struct ZOLKJWTClaims");
  }

  bool type_error(Kind kind, const char* expected) {
    assert(field_ != Field::Skipped);  // a skipped value takes any type
    return fail(std::string("invalid type: ") + kind_name(kind) + ", expected " + expected + " for `" +
                kFieldNames[static_cast<size_t>(field_)] + "`");
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  JwtClaims& out_;
  std::string& error_;
  int depth_ = 0;
  bool array_form_ = false;
  bool in_list_ = false;
  Field field_ = Field::Skipped;
  size_t elements_ = 0;
  bool seen_[kFieldCount] = {};
};

// The plain form: {"key":value,...} with exactly the five keys once each, strings of
// printable ASCII without escapes, integers of 1 to 19 digits without a leading zero. What it
// reads, nlohmann reads the same; on anything else it gives up and says so.
class PlainClaimsReader {
 public:
  PlainClaimsReader(std::string_view text, JwtClaims& out)
      : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool read() {
    if (!take('{')) return false;
    bool seen[kFieldCount] = {};
    for (size_t n = 0; n < kFieldCount; ++n) {
      if (n && !take(',')) return false;
      std::string_view key;
      if (!plain_string(key) || !take(':')) return false;
      size_t field = 0;
      while (field < kFieldCount && key != kFieldNames[field]) ++field;
      if (field == kFieldCount || seen[field]) return false;
      seen[field] = true;
      if (!value(static_cast<Field>(field))) return false;
    }
    return take('}') && p_ == end_;
  }

 private:
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool value(Field field) {
    std::string_view s;
    switch (field) {
      case Field::Sub:
        if (!plain_string(s)) return false;
        out_.sub.assign(s);
        return true;
      case Field::Exp: return number(out_.exp);
      case Field::Iat: return number(out_.iat);
      case Field::Roles: return list(out_.roles);
      case Field::Permissions: return list(out_.permissions);
      case Field::Skipped: break;
    }
    return false;
  }

  bool list(std::vector<std::string>& items) {
    if (!take('[')) return false;
    if (take(']')) return true;
    do {
      std::string_view s;
      if (!plain_string(s)) return false;
      items.emplace_back(s);
    } while (take(','));
    return take(']');
  }

  bool number(uint64_t& out) {
    const char* start = p_;
    uint64_t v = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + uint64_t(*p_++ - '0');
    size_t digits = size_t(p_ - start);
    // 19 digits cannot overflow; "0" alone is the only number starting with 0.
    if (digits == 0 || digits > 19 || (*start == '0' && digits > 1)) return false;
    if (p_ == end_ || (*p_ != ',' && *p_ != '}')) return false;  // a fraction, an exponent, white space
    out = v;
    return true;
  }

  // A string of bytes from 0x20 to 0x7f but the quotation mark and the reverse solidus,
  // scanned sixteen bytes at a time.
  bool plain_string(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = p_;
    const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    while (end_ - p_ >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed bytes: below the space are the controls and every byte from 0x80 up.
      int special = _mm_movemask_epi8(
          _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
      if (special) {
        p_ += __builtin_ctz(unsigned(special));
        return close_string(start, out);
      }
      p_ += 16;
    }
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
           static_cast<unsigned char>(*p_) < 0x80)
      ++p_;
    return close_string(start, out);
  }

  bool close_string(const char* start, std::string_view& out) {
    if (p_ == end_ || *p_ != '"') return false;  // an escape, a control, a byte above 0x7f
    out = std::string_view(start, size_t(p_ - start));
    ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
  JwtClaims& out_;
};

}  // namespace

bool read_claims(std::string_view text, JwtClaims& out, std::string& error) {
  out = JwtClaims{};
  error.clear();
  if (PlainClaimsReader(text, out).read()) return true;
  out = JwtClaims{};
  ClaimsSax sax(out, error);
  if (json::sax_parse(text.begin(), text.end(), &sax)) return true;
  if (error.empty()) error = "invalid JSON";
  out = JwtClaims{};
  return false;
}

}  // namespace zolk::auth
