// UTF-8 checks and decoding, the white-space and case helpers, and the URL redaction and
// excerpts of text.h.
#include "platform/text.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/utf8.h"

namespace zolk::platform {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

size_t code_point_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::optional<size_t> invalid_utf8_at(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) { ++i; continue; }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c == 0xED) { len = 3; hi = 0x9F; }  // no surrogates
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }  // nothing above U+10FFFF
    else return i;
    if (i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return i + 1 < n ? i + 1 : i;
    for (size_t k = 2; k < len; ++k)
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) return i + k < n ? i + k : i;
    i += len;
  }
  return std::nullopt;
}

std::string invalid_utf8_message(std::string_view text, size_t index) {
  return fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", index, static_cast<unsigned char>(text[index]));
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = utf8_sequence_length(s, begin);
    if (len == 0 || !is_unicode_space(utf8_decode(s, begin, len))) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = utf8_sequence_length(s, start);
    if (len != end - start || !is_unicode_space(utf8_decode(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

namespace {

// The length of a leading "scheme://" (RFC 3986: a letter, then letters, digits, '+', '-' or
// '.'); 0 when the text does not open with one. A "word:" without the slashes is as likely a
// user name (an API key) as a mistyped scheme, so it is not one here.
bool is_scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

size_t scheme_prefix_length(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && is_scheme_char(url[i], i == 0)) ++i;
  if (i == 0 || url.substr(i, 3) != "://") return 0;
  return i + 3;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Whether a query or fragment parameter's name (percent-escapes decoded, any case) says its
// value is a secret. Taking away a harmless value ("monkey=1") costs a message little; showing
// a password costs much, so the words are matched anywhere in the name.
bool names_a_secret(std::string_view name) {
  std::string plain;
  for (size_t i = 0; i < name.size(); ++i) {
    const int hi = name[i] == '%' && i + 2 < name.size() ? hex_digit(name[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(name[i + 2]) : -1;
    if (lo >= 0) {
      plain += char(hi * 16 + lo);
      i += 2;
    } else {
      plain += name[i];
    }
  }
  plain = ascii_lower(plain);
  if (plain == "code") return true;  // an OAuth authorization code
  // "pw": pw, pwd, db_pw. "assertion" and "verifier": OAuth's client_assertion, PKCE's
  // code_verifier, OAuth 1's oauth_verifier.
  for (std::string_view word :
       {"pass", "pw", "secret", "token", "key", "auth", "cred", "sig", "session", "assertion", "verifier"})
    if (plain.find(word) != std::string::npos) return true;
  return false;
}

// Where the value of the first parameter of `text` that names a secret begins (just after its
// '='), or npos. A parameter follows any '?', '#', '&' or ';': one outside the query (a path
// parameter, a query whose '?' was left out) is looked at too.
size_t secret_value_start(std::string_view text) {
  size_t name_start = text.find_first_of("?#&;");
  while (name_start != std::string_view::npos) {
    ++name_start;
    const size_t end = text.find_first_of("&;#?", name_start);
    const size_t eq = text.find('=', name_start);
    if (eq < end && names_a_secret(text.substr(name_start, eq - name_start))) return eq + 1;
    name_start = end;
  }
  return std::string_view::npos;
}

// `text` with everything from the value of its first parameter that names a secret on
// replaced by "***": the value may hold a raw '&' or '#', so nothing after it is trusted to be
// another parameter.
std::string without_secret_values(std::string_view text) {
  const size_t value = secret_value_start(text);
  if (value == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, value)) + "***";
}

}  // namespace

std::string redact_url(std::string_view url) {
  const size_t start = scheme_prefix_length(url);
  const std::string prefix(url.substr(0, start));
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos) return prefix + without_secret_values(url.substr(start));
  // A scheme holds no '@', so the prefix always ends before the last one. When that '@' comes
  // after the start of a secret's value, what follows it may be the value's tail.
  if (secret_value_start(url.substr(start, at - start)) != std::string_view::npos) return prefix + "***";
  return prefix + without_secret_values(url.substr(at + 1));
}

namespace {

// A quote or a scheme inside a word ("can't", "xhttp://") opens nothing. A scheme is looked
// for only where a run of scheme characters begins, so each run is read once.
bool opens_a_word(std::string_view text, size_t i) {
  return i == 0 || !(is_scheme_char(text[i - 1], false) || static_cast<unsigned char>(text[i - 1]) >= 0x80);
}

}  // namespace

std::string redact_urls_in(std::string_view message) {
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    const char c = message[i];
    if ((c == '\'' || c == '"') && opens_a_word(message, i)) {
      const size_t close = message.rfind(c);
      if (close > i) {
        out += c + redact_url(message.substr(i + 1, close - i - 1)) + c;
        i = close + 1;
        continue;
      }
    } else if (is_scheme_char(c, true) && opens_a_word(message, i) && scheme_prefix_length(message.substr(i)) > 0) {
      return out + redact_url(message.substr(i));
    }
    out += c;
    ++i;
  }
  return out;
}

std::string excerpt(std::string_view input, size_t max_bytes) {
  if (input.size() <= max_bytes) return std::string(input);
  size_t end = max_bytes;
  // Back to the lead byte of a sequence the cut would split (a sequence has at most three
  // continuation bytes; bytes that are no UTF-8 are cut where they stand).
  while (end > 0 && end + 3 > max_bytes && (static_cast<unsigned char>(input[end]) & 0xC0) == 0x80) --end;
  return std::string(input.substr(0, end)) + "...";
}

}  // namespace zolk::platform
