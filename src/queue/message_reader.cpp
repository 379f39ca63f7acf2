// The strict reader of a message's JSON form: one pass over the bytes, no document tree,
// so the Redis and AMQP consumers pay only for the fields they get. It refuses what a
// general JSON reader would let through silently (a field given twice) and names the
// fault with the line and column where it stopped. Covered by
// tests/native/queue/message_json_test.cpp.
#include <charconv>
#include <optional>

#include "platform/json.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "queue/message.h"

namespace zolk::queue {
namespace {

// Reads one message from JSON bytes in a single forward pass: a cursor `pos_` moves through the
// borrowed input, and `depth_` counts the containers currently open. Every helper returns bool,
// and a failure goes through `fail`, which records the text and its position in `error_` and
// returns false; callers stop at once, so the error that `read` returns is the first one met.
// Fields are written straight into the message as they are read, and on failure `read` discards
// the message. The object form keeps a seen flag per field, to refuse duplicates and demand all
// six; the array form takes the values in field order.
constexpr std::string_view kMessageRecord = "a queue message record";
// This order is the array form's element order and also the index that `read_field` switches on,
// so reordering it changes which value lands in which field.
constexpr const char* kFieldNames[] = {"id", "payload", "headers", "timestamp", "retry_count", "max_retries"};
constexpr int kFieldCount = 6;
constexpr const char* kTimeNames[] = {"secs_since_epoch", "nanos_since_epoch"};
constexpr uint32_t kNanosPerSecond = 1'000'000'000;

// A number token as it stands in the text.
struct Number {
  std::string_view text;
  bool integer = false;   // no fraction, no exponent
  bool negative = false;
  // Only a non-negative integer is ever converted, so a negative integer always leaves this false
  // and `read_unsigned` reports it as an invalid value rather than a type error.
  bool fits_u64 = false;  // a non-negative integer within 64 bits; then `value` holds it
  uint64_t value = 0;
};

class MessageReader {
 public:
  explicit MessageReader(std::string_view in) : in_(in) {}

  // The default message (0 retries of 3) is never returned as it stands: each of the six fields is
  // required, so each one is overwritten before success.
  Result<QueueMessage> read() {
    QueueMessage m;
    if (!read_message(m)) return Error::serde(std::move(error_));
    skip_space();
    if (pos_ < in_.size()) {
      fail("trailing characters");
      return Error::serde(std::move(error_));
    }
    return m;
  }

 private:
  // ---- failures: the first one wins and carries the position ----

  bool fail(std::string what) {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < pos_ && i < in_.size(); ++i) {
      if (in_[i] != '\n') continue;
      ++line;
      line_start = i + 1;
    }
    error_ = what + " at line " + std::to_string(line) + " column " + std::to_string(pos_ - line_start);
    return false;
  }

  bool fail_type(std::string_view expected) {
    std::string found;
    // When describing the unexpected value itself fails (a malformed string, say), that failure is
    // the one reported, and the type error is never built.
    if (!describe_next(found)) return false;
    return fail("invalid type: " + found + ", expected " + std::string(expected));
  }

  // What the next value is, for a type error; scalars are consumed so the position follows them.
  bool describe_next(std::string& found) {
    // A map or sequence is not consumed, so the error points at its opening bracket.
    switch (peek()) {
      case '{': found = "a map"; return true;
      case '[': found = "a sequence"; return true;
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        // Quoted when short; a long text would only bloat the error.
        if (s.size() > platform::kExcerptBytes) {
          found = "a string of " + std::to_string(s.size()) + " bytes";
        } else {
          found = "string ";
          platform::append_json_string(found, s);
        }
        return true;
      }
      case 't': case 'f': case 'n': {
        // The word is picked from the first byte alone; `read_literal` then checks all of it, so
        // "tru" or "nul" fails as an invalid literal.
        std::string_view word = peek() == 't' ? "true" : peek() == 'f' ? "false" : "null";
        if (!read_literal(word)) return false;
        found = word == "null" ? "null" : "boolean `" + std::string(word) + "`";
        return true;
      }
      // Every other byte lands here, including bytes that start no value at all; `read_number`
      // then fails with "expected value".
      default: {
        Number n;
        if (!read_number(n)) return false;
        found = (n.integer ? "integer `" : "floating point `") + platform::excerpt(n.text) + "`";
        return true;
      }
    }
  }

  // ---- tokens ----

  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }

  void skip_space() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }

  // The next token's first byte after white space; a failure at the end of the input.
  bool next_token(int& c) {
    skip_space();
    c = peek();
    return c >= 0 || fail("EOF while parsing a value");
  }

  bool enter() {
    // `enter` is paired with the decrement when a container closes, either in `open` for an empty
    // one or in `after_item`.
    if (++depth_ <= platform::kMaxJsonDepth) return true;
    return fail("recursion limit exceeded");
  }

  bool read_literal(std::string_view word) {
    // `substr` clamps at the end of the input, so a truncated word compares unequal instead of
    // reading past the input.
    if (in_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Follows the JSON number grammar: an optional minus, integer digits with no leading zero, an
  // optional fraction, and an optional exponent. For example, "-0.5e3" is negative and not an
  // integer, and "01" fails. On failure the cursor is left inside the number.
  bool read_number(Number& n) {
    size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      n.negative = true;
    }
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    size_t int_start = pos_;
    size_t int_digits = digits();
    // If nothing at all was consumed, the byte starts no value; a lone '-' is an invalid number.
    if (int_digits == 0) return fail(pos_ == start ? "expected value" : "invalid number");
    if (int_digits > 1 && in_[int_start] == '0') return fail("invalid number");
    n.integer = true;
    if (peek() == '.') {
      ++pos_;
      n.integer = false;
      if (digits() == 0) return fail("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      n.integer = false;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    n.text = in_.substr(start, pos_ - start);
    if (n.integer && !n.negative) {
      // Only the digits are converted. An integer past 64 bits, such as 18446744073709551616,
      // gives `result_out_of_range`, so `fits_u64` stays false.
      auto [end, ec] = std::from_chars(in_.data() + int_start, in_.data() + pos_, n.value);
      n.fits_u64 = ec == std::errc() && end == in_.data() + pos_;
    }
    return true;
  }

  // An unsigned integer no larger than `max`; `expected` names the type in failures.
  bool read_unsigned(uint64_t max, std::string_view expected, uint64_t& out) {
    int c;
    if (!next_token(c)) return false;
    // Only a minus sign or a digit goes on to be read as a number; any other byte becomes a type
    // error that describes what was found there.
    if (c != '-' && (c < '0' || c > '9')) return fail_type(expected);
    Number n;
    if (!read_number(n)) return false;
    if (!n.integer)
      return fail("invalid type: floating point `" + platform::excerpt(n.text) + "`, expected " + std::string(expected));
    if (!n.fits_u64 || n.value > max)
      return fail("invalid value: integer `" + platform::excerpt(n.text) + "`, expected " + std::string(expected));
    out = n.value;
    return true;
  }

  // Handles code points up to 0x10FFFF, the largest that `read_escape` can build. For example,
  // 0xE9 becomes the two bytes 0xC3 0xA9.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | cp >> 6));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | cp >> 12));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | cp >> 18));
      out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  bool read_hex4(uint32_t& out) {
    // With fewer than four bytes left, the cursor moves to the end so that the error points at the
    // end of the input.
    if (in_.size() - pos_ < 4) {
      pos_ = in_.size();
      return fail("EOF while parsing a string");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char h = in_[pos_++];
      uint32_t v;
      if (h >= '0' && h <= '9') v = h - '0';
      else if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
      else return fail("invalid escape");
      out = out << 4 | v;
    }
    return true;
  }

  bool read_escape(std::string& out) {
    if (pos_ >= in_.size()) return fail("EOF while parsing a string");
    char e = in_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail("invalid escape");
    }
    uint32_t cp;
    if (!read_hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      if (in_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
      pos_ += 2;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  // A JSON string at the cursor, decoded; its raw bytes must be UTF-8.
  bool read_string(std::string& out) {
    // Precondition: the cursor is on the opening quote, which every caller has already peeked.
    // `out` is cleared because the key, name and scratch buffers are reused.
    ++pos_;  // the opening quote
    out.clear();
    for (;;) {
      size_t run = pos_;
      // Collects a run of plain bytes, stopping at a quote, a backslash, a control byte or the end
      // of the input.
      while (pos_ < in_.size()) {
        auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      std::string_view raw = in_.substr(run, pos_ - run);
      // UTF-8 is checked one raw run at a time, so bytes decoded from escapes are never rechecked.
      // On failure the cursor is set one byte past the offending byte.
      if (std::optional<size_t> bad = platform::invalid_utf8_at(raw)) {
        pos_ = run + *bad + 1;
        return fail("invalid unicode code point");
      }
      out.append(raw);
      if (pos_ >= in_.size()) return fail("EOF while parsing a string");
      char c = in_[pos_++];
      if (c == '"') return true;
      // A raw byte below 0x20 is refused; such characters may only appear in escaped form.
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (!read_escape(out)) return false;
    }
  }

  bool read_text(std::string_view expected, std::string& out) {
    int c;
    if (!next_token(c)) return false;
    if (c != '"') return fail_type(expected);
    return read_string(out);
  }

  // After one member or element: true with `more` set when a ',' follows, false at the end
  // of the container (`close`), a failure otherwise.
  bool after_item(char close, bool& more) {
    skip_space();
    int c = peek();
    if (c == ',') { ++pos_; more = true; return true; }
    // Closing a container undoes the `enter` done in `open`.
    if (c == close) { ++pos_; --depth_; more = false; return true; }
    if (c < 0) return fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
  }

  // The key of the next member, the cursor left after its ':'.
  bool read_key(std::string& key) {
    skip_space();
    int c = peek();
    if (c < 0) return fail("EOF while parsing an object");
    if (c != '"') return fail("key must be a string");
    if (!read_string(key)) return false;
    skip_space();
    if (peek() != ':') return fail(peek() < 0 ? "EOF while parsing an object" : "expected `:`");
    ++pos_;
    return true;
  }

  // Opens an object or list; `empty` tells whether it closed at once.
  bool open(char close, bool& empty) {
    // Precondition: the cursor is on the opening bracket. An empty container is closed here and
    // its depth restored, so callers must skip `after_item` for it.
    ++pos_;
    if (!enter()) return false;
    skip_space();
    empty = peek() == close;
    if (empty) {
      ++pos_;
      --depth_;
    }
    return true;
  }

  // Any value, checked but not kept: what an unknown member holds.
  bool skip_value() {
    // Nested contents are checked by the same rules and the same depth limit, so an unknown member
    // holding malformed JSON still fails the whole message.
    int c;
    if (!next_token(c)) return false;
    bool empty = false, more = true;
    switch (c) {
      case '{':
        if (!open('}', empty)) return false;
        if (empty) return true;
        while (more)
          if (!read_key(scratch_) || !skip_value() || !after_item('}', more)) return false;
        return true;
      case '[':
        if (!open(']', empty)) return false;
        if (empty) return true;
        while (more)
          if (!skip_value() || !after_item(']', more)) return false;
        return true;
      case '"': return read_string(scratch_);
      case 't': return read_literal("true");
      case 'f': return read_literal("false");
      case 'n': return read_literal("null");
      default: {
        Number n;
        return read_number(n);
      }
    }
  }

  // ---- the fields ----

  bool read_payload(std::vector<uint8_t>& out) {
    int c;
    if (!next_token(c)) return false;
    if (c != '[') return fail_type("a sequence of bytes");
    bool empty = false, more = true;
    if (!open(']', empty)) return false;
    while (!empty && more) {
      uint64_t v;
      // Each element must be an integer from 0 to 255; for example, 256 fails with "invalid value
      // … expected u8".
      if (!read_unsigned(255, "u8", v)) return false;
      out.push_back(static_cast<uint8_t>(v));
      if (!after_item(']', more)) return false;
    }
    return true;
  }

  // A header name given twice keeps its later value.
  bool read_headers(std::map<std::string, std::string>& out) {
    int c;
    if (!next_token(c)) return false;
    if (c != '{') return fail_type("a map of text headers");
    bool empty = false, more = true;
    if (!open('}', empty)) return false;
    std::string name, value;
    while (!empty && more) {
      if (!read_key(name) || !read_text("a string", value)) return false;
      // A repeated name overwrites the earlier entry, so the later value wins. Every value must be
      // a string.
      out.insert_or_assign(name, value);
      if (!after_item('}', more)) return false;
    }
    return true;
  }

  bool read_time_part(int index, uint64_t& out) {
    // Seconds are read over the full u64 range here; `to_time` narrows them to the int64 range
    // after any carry.
    return index == 0 ? read_unsigned(UINT64_MAX, "u64", out) : read_unsigned(UINT32_MAX, "u32", out);
  }

  bool read_timestamp(MessageTime& out) {
    int c;
    if (!next_token(c)) return false;
    uint64_t parts[2] = {0, 0};
    bool empty = false, more = true;
    if (c == '{') {
      bool seen[2] = {false, false};
      if (!open('}', empty)) return false;
      std::string key;
      while (!empty && more) {
        if (!read_key(key)) return false;
        int i = key == kTimeNames[0] ? 0 : key == kTimeNames[1] ? 1 : -1;
        // Inside the timestamp an unknown key is a failure, unlike the top level, where unknown
        // members are skipped.
        if (i < 0)
          return fail("unknown field `" + platform::excerpt(key) + "`, expected `secs_since_epoch` or `nanos_since_epoch`");
        if (seen[i]) return fail("duplicate field `" + key + "`");
        seen[i] = true;
        if (!read_time_part(i, parts[i]) || !after_item('}', more)) return false;
      }
      for (int i = 0; i < 2; ++i)
        if (!seen[i]) return fail(std::string("missing field `") + kTimeNames[i] + "`");
    } else if (c == '[') {
      if (!open(']', empty)) return false;
      // Exactly two elements are required. "[1]" ends after the first element and fails with
      // "invalid length 1"; a third element fails with "trailing characters".
      for (int i = 0; i < 2; ++i) {
        if (empty || !more)
          return fail("invalid length " + std::to_string(i) + ", expected a timestamp with 2 elements");
        if (!read_time_part(i, parts[i]) || !after_item(']', more)) return false;
      }
      if (more) return fail("trailing characters");
    } else {
      return fail_type("a timestamp record");
    }
    return to_time(parts[0], parts[1], out);
  }

  // Nanoseconds of a second or more carry into the seconds.
  bool to_time(uint64_t secs, uint64_t nanos, MessageTime& out) {
    // The overflow check comes before the addition. For example, secs 5 with nanos 2500000000
    // gives a carry of 2, so the result is secs 7 and nanos 500000000.
    uint64_t carry = nanos / kNanosPerSecond;
    if (secs > UINT64_MAX - carry) return fail("overflow in the timestamp's seconds");
    secs += carry;
    // Seconds above INT64_MAX fail, so this reader never produces a negative time.
    if (secs > uint64_t(INT64_MAX)) return fail("timestamp out of the representable range");
    out = {static_cast<int64_t>(secs), static_cast<uint32_t>(nanos % kNanosPerSecond)};
    return true;
  }

  bool read_count(uint32_t& out) {
    uint64_t v;
    if (!read_unsigned(UINT32_MAX, "u32", v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }

  bool read_field(int index, QueueMessage& m) {
    switch (index) {
      case 0: return read_text("a string", m.id);
      case 1: return read_payload(m.payload);
      case 2: return read_headers(m.headers);
      case 3: return read_timestamp(m.timestamp);
      case 4: return read_count(m.retry_count);
      default: return read_count(m.max_retries);
    }
  }

  static int field_index(std::string_view key) {
    for (int i = 0; i < kFieldCount; ++i)
      if (key == kFieldNames[i]) return i;
    return -1;
  }

  // ---- the record ----

  bool read_message(QueueMessage& m) {
    int c;
    if (!next_token(c)) return false;
    if (c == '{') return read_object_form(m);
    if (c == '[') return read_array_form(m);
    return fail_type(kMessageRecord);
  }

  bool read_object_form(QueueMessage& m) {
    bool seen[kFieldCount] = {};
    bool empty = false, more = true;
    if (!open('}', empty)) return false;
    std::string key;
    while (!empty && more) {
      if (!read_key(key)) return false;
      int i = field_index(key);
      // Duplicates are checked only for known fields and before their value is read, so the error
      // points just past the key's colon.
      if (i >= 0 && seen[i]) return fail("duplicate field `" + key + "`");
      if (i >= 0) seen[i] = true;
      if (!(i >= 0 ? read_field(i, m) : skip_value()) || !after_item('}', more)) return false;
    }
    // When several fields are missing, the first in field order is the one named.
    for (int i = 0; i < kFieldCount; ++i)
      if (!seen[i]) return fail(std::string("missing field `") + kFieldNames[i] + "`");
    return true;
  }

  bool read_array_form(QueueMessage& m) {
    bool empty = false, more = true;
    if (!open(']', empty)) return false;
    // An empty or short list fails with "invalid length n", where n is the number of values read;
    // for example, "[]" gives "invalid length 0".
    for (int i = 0; i < kFieldCount; ++i) {
      if (empty || !more)
        return fail("invalid length " + std::to_string(i) + ", expected " + std::string(kMessageRecord) +
                    " with 6 elements");
      if (!read_field(i, m) || !after_item(']', more)) return false;
    }
    // A seventh element is refused rather than skipped.
    if (more) return fail("trailing characters");
    return true;
  }

  // Borrowed, not copied: the bytes must outlive the reader, which `message_from_json` ensures by
  // keeping it within one call.
  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
  // Reused for every skipped string and key, so skipping does not allocate a new buffer each time.
  std::string scratch_;  // the strings of skipped values
};

}  // namespace

// A fresh reader per call, so no position, depth or error carries over from one message to the
// next.
Result<QueueMessage> message_from_json(std::string_view json) { return MessageReader(json).read(); }

}  // namespace zolk::queue
