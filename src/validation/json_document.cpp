// Reading JSON documents for the schema validator. simdjson reads (the parse dominates a
// check of a large document); the rare text it refuses that JSON allows, an integer beyond
// 64 bits or nesting right at the limit, gets a second reading by nlohmann's parser, which
// makes such an integer a float and counts the depth exactly.
#include "validation/json_document.h"

#include <algorithm>
#include <limits>

#include <simdjson.h>

#include "platform/float_text.h"
#include "platform/json_text.h"

namespace zolk::validation {
namespace {

namespace dom = simdjson::dom;
using nlohmann::json;

// simdjson's depth limit is ours for a document whose innermost container is empty, but
// one less when it holds a value; a document it finds too deep gets the exact count of
// the second reading.
constexpr size_t kParserDepth = platform::kMaxJsonDepth;
// Above this a document gets a parser of its own, so no thread keeps its buffers.
constexpr size_t kKeptParserBytes = size_t(1) << 20;

json to_value(dom::element e) {
  switch (e.type()) {
    case dom::element_type::NULL_VALUE: return nullptr;
    case dom::element_type::BOOL: return bool(e.get_bool().value_unsafe());
    case dom::element_type::INT64: {
      int64_t v = e.get_int64().value_unsafe();
      return v < 0 ? json(v) : json(uint64_t(v));
    }
    case dom::element_type::UINT64: return e.get_uint64().value_unsafe();
    case dom::element_type::DOUBLE: return e.get_double().value_unsafe();
    case dom::element_type::STRING: return std::string(e.get_string().value_unsafe());
    case dom::element_type::ARRAY: {
      json out = json::array();
      dom::array items = e.get_array().value_unsafe();  // a copy: the result object is a temporary
      for (dom::element item : items) out.push_back(to_value(item));
      return out;
    }
    case dom::element_type::OBJECT: {
      json out = json::object();
      dom::object members = e.get_object().value_unsafe();
      for (dom::key_value_pair kv : members) out[std::string(kv.key)] = to_value(kv.value);
      return out;
    }
  }
  return nullptr;
}

class SimdDocument final : public JsonDocument {
 public:
  explicit SimdDocument(dom::element e) : e_(e) {}
  JsonKind kind() const override {
    switch (e_.type()) {
      case dom::element_type::NULL_VALUE: return JsonKind::Null;
      case dom::element_type::BOOL: return JsonKind::Bool;
      case dom::element_type::INT64: return e_.get_int64().value_unsafe() < 0 ? JsonKind::Signed : JsonKind::Unsigned;
      case dom::element_type::UINT64: return JsonKind::Unsigned;
      case dom::element_type::DOUBLE: return JsonKind::Float;
      case dom::element_type::STRING: return JsonKind::String;
      case dom::element_type::ARRAY: return JsonKind::Array;
      case dom::element_type::OBJECT: return JsonKind::Object;
    }
    return JsonKind::Null;
  }
  // simdjson keeps integers that fit int64 as INT64.
  bool fits_i64() const override { return e_.type() == dom::element_type::INT64; }
  std::string_view string() const override { return e_.get_string().value_unsafe(); }
  bool has_member(std::string_view name) const override {
    dom::object members = e_.get_object().value_unsafe();
    for (dom::key_value_pair kv : members)
      if (kv.key == name) return true;
    return false;
  }
  json value() const override { return to_value(e_); }

 private:
  dom::element e_;
};

class ValueDocument final : public JsonDocument {
 public:
  explicit ValueDocument(const json& v) : v_(v) {}
  JsonKind kind() const override { return kind_of(v_); }
  bool fits_i64() const override {
    return v_.is_number_integer() &&
           (!v_.is_number_unsigned() || v_.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
  }
  std::string_view string() const override { return v_.get_ref<const std::string&>(); }
  bool has_member(std::string_view name) const override { return v_.find(std::string(name)) != v_.end(); }
  json value() const override { return v_; }

 private:
  const json& v_;
};

// nlohmann's DOM builder with our depth limit; stops (and reports not-JSON) beyond it.
class DepthLimitedSax {
 public:
  explicit DepthLimitedSax(json& root) : dom_(root, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return ++depth_ <= platform::kMaxJsonDepth && dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() { --depth_; return dom_.end_object(); }
  bool start_array(std::size_t n) { return ++depth_ <= platform::kMaxJsonDepth && dom_.start_array(n); }
  bool end_array() { --depth_; return dom_.end_array(); }
  template <class E>
  bool parse_error(std::size_t pos, const std::string& token, const E& ex) {
    return dom_.parse_error(pos, token, ex);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
};

bool parse_slowly(std::string_view text, json& out) {
  DepthLimitedSax sax(out);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) out = nullptr;
  return ok;
}

// Errors that may come from what JSON allows but simdjson does not hold: a number beyond
// 64 bits, the last level of nesting, a document past its capacity.
bool worth_a_second_reading(simdjson::error_code e) {
  return e == simdjson::NUMBER_ERROR || e == simdjson::NUMBER_OUT_OF_RANGE || e == simdjson::DEPTH_ERROR ||
         e == simdjson::CAPACITY || e == simdjson::MEMALLOC;
}

// Each thread keeps a parser and a padded copy buffer for documents up to kKeptParserBytes;
// null if the parser cannot be set up.
struct KeptParser {
  dom::parser parser;
  std::string padded;
  bool ready = parser.allocate(4096, kParserDepth) == simdjson::SUCCESS;
};

KeptParser* kept_parser() {
  thread_local KeptParser kept;
  return kept.ready ? &kept : nullptr;
}

void write_compact(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case json::value_t::number_float: out += platform::json_float(v.get<double>()); break;
    case json::value_t::string: platform::append_json_string(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& item : v) {
        if (!first) out += ',';
        first = false;
        write_compact(item, out);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {  // std::map: members already in byte order of their names
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        platform::append_json_string(out, it.key());
        out += ':';
        write_compact(it.value(), out);
      }
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary and discarded values never come from a text
  }
}

}  // namespace

void read_json_document(std::string_view text, const std::function<void(const JsonDocument&)>& use) {
  simdjson::simdjson_result<dom::element> parsed(simdjson::MEMALLOC);
  dom::parser own;
  KeptParser* kept = text.size() <= kKeptParserBytes ? kept_parser() : nullptr;
  if (kept) {
    // simdjson reads a few bytes past the end: copy into a buffer with room for that.
    kept->padded.assign(text);
    kept->padded.append(simdjson::SIMDJSON_PADDING, ' ');
    parsed = kept->parser.parse(kept->padded.data(), text.size(), false);
  } else if (own.allocate(std::max<size_t>(text.size(), 64), kParserDepth) == simdjson::SUCCESS) {
    parsed = own.parse(text.data(), text.size(), true);
  }
  if (!parsed.error()) {
    use(SimdDocument(parsed.value_unsafe()));
    return;
  }
  json slow;
  if (worth_a_second_reading(parsed.error())) parse_slowly(text, slow);
  use(ValueDocument(slow));
}

json parse_json_value(std::string_view text) {
  json out;
  read_json_document(text, [&](const JsonDocument& doc) { out = doc.value(); });
  return out;
}

JsonKind kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return JsonKind::Bool;
    case json::value_t::number_integer: return v.get<int64_t>() < 0 ? JsonKind::Signed : JsonKind::Unsigned;
    case json::value_t::number_unsigned: return JsonKind::Unsigned;
    case json::value_t::number_float: return JsonKind::Float;
    case json::value_t::string: return JsonKind::String;
    case json::value_t::array: return JsonKind::Array;
    case json::value_t::object: return JsonKind::Object;
    default: return JsonKind::Null;
  }
}

bool json_equal(const json& a, const json& b) {
  JsonKind k = kind_of(a);
  if (k != kind_of(b)) return false;
  switch (k) {
    case JsonKind::Null: return true;
    case JsonKind::Bool: return a.get<bool>() == b.get<bool>();
    case JsonKind::Unsigned: return a.get<uint64_t>() == b.get<uint64_t>();
    case JsonKind::Signed: return a.get<int64_t>() == b.get<int64_t>();
    case JsonKind::Float: return a.get<double>() == b.get<double>();
    case JsonKind::String: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case JsonKind::Array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!json_equal(a[i], b[i])) return false;
      return true;
    }
    case JsonKind::Object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)  // both ordered by name
        if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
      return true;
    }
  }
  return false;
}

std::string compact_json_text(const json& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

}  // namespace zolk::validation
