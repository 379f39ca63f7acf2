// The failure paths of the WHATWG basic URL parser. Only the scheme, the authority (user
// information, host, port) and a file URL's host can make parsing fail; paths, queries and
// fragments never do, so the walk stops where they begin.
#include "validation/url.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

namespace zolk::validation {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
  }
  return false;
}

bool is_forbidden_domain_code_point(char c) {
  auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// Input clean-up: leading and trailing C0 controls and spaces go, and every tab and line
// break anywhere.
std::string preprocess(std::string_view in) {
  size_t b = 0, e = in.size();
  while (b < e && static_cast<unsigned char>(in[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(in[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i)
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out += in[i];
  return out;
}

bool ipv6_parses(std::string_view in) {
  int piece = 0;
  bool compressed = false;
  size_t p = 0;
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto eof = [&] { return p >= in.size(); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    ++piece;
    compressed = true;
  }
  while (!eof()) {
    if (piece == 8) return false;
    if (in[p] == ':') {
      if (compressed) return false;
      ++p;
      ++piece;
      compressed = true;
      continue;
    }
    int length = 0;
    while (length < 4 && !eof() && is_hex(in[p])) ++p, ++length;
    if (!eof() && in[p] == '.') {
      if (length == 0) return false;
      p -= size_t(length);
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (!eof()) {
        int value = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) ++p;
          else return false;
        }
        if (eof() || !is_digit(in[p])) return false;
        while (!eof() && is_digit(in[p])) {
          int digit = in[p] - '0';
          if (value == -1) value = digit;
          else if (value == 0) return false;
          else value = value * 10 + digit;
          if (value > 255) return false;
          ++p;
        }
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (!eof() && in[p] == ':') {
      ++p;
      if (eof()) return false;
    } else if (!eof()) {
      return false;
    }
    ++piece;
  }
  return compressed || piece == 8;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal. Values past 2^32 are
// clamped: every bound they are compared with is smaller.
bool ipv4_number(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  out = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return false;
    out = out * uint64_t(radix) + uint64_t(d);
    if (out > (uint64_t(1) << 33)) out = uint64_t(1) << 33;
  }
  return true;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  uint64_t ignored;
  return ipv4_number(last, ignored);
}

bool ipv4_parses(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    uint64_t n;
    if (!ipv4_number(part, n)) return false;
    numbers.push_back(n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  return numbers.back() < (uint64_t(1) << (8 * (5 - numbers.size())));
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const UIDNA* uts46() {
  // Nontransitional, with the joiner check; not the STD3 rules (the standard's own list of
  // forbidden code points applies after). The bidi check is ours: see rtl_labels_pass.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // ICU marks a faulty label with U+FFFD

std::vector<std::string_view> split_labels(std::string_view s) { return split_dots(s); }

// ICU calls an ACE label invalid also when its Punycode decodes to ASCII only ("xn--ab-",
// "ab"); browsers accept those. Such Punycode ends in its delimiter after a non-empty basic
// part, since every encoded code point is non-ASCII.
bool ace_labels_decode_to_ascii(std::string_view ascii) {
  for (std::string_view label : split_labels(ascii)) {
    bool marked = false;
    while (label.size() >= kReplacement.size() && label.substr(label.size() - kReplacement.size()) == kReplacement) {
      label.remove_suffix(kReplacement.size());
      marked = true;
    }
    if (!marked) continue;
    if (label.substr(0, 4) != "xn--") return false;
    std::string_view code = label.substr(4);
    if (code.size() < 2 || code.back() != '-') return false;
  }
  return true;
}

// The bidi rule as browsers apply it, label by label rather than to the whole name: a
// label is checked when it holds a right-to-left character or an Arabic digit. Starting
// left-to-right, it may hold left-to-right, European digits, separators, neutral and
// joining characters before its last character (marks aside), which is not checked.
// Otherwise it may hold right-to-left, either kind of digit (not both), separators,
// neutral and joining characters, and must end on a right-to-left character or a digit.
bool rtl_labels_pass(const UIDNA* idna, std::string_view ascii) {
  if (ascii.find("xn--") == ascii.npos) return true;  // ASCII labels are never right-to-left
  std::string unicode(ascii.size() * 4 + 64, '\0');
  UErrorCode status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToUnicodeUTF8(idna, ascii.data(), int32_t(ascii.size()), unicode.data(),
                                      int32_t(unicode.size()), &info, &status);
  if (U_FAILURE(status)) return false;
  unicode.resize(size_t(n));
  auto is_rtl = [](UCharDirection d) {
    return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER;
  };
  auto is_neutral = [](UCharDirection d) {  // allowed in either kind of label
    return d == U_EUROPEAN_NUMBER || d == U_EUROPEAN_NUMBER_SEPARATOR || d == U_COMMON_NUMBER_SEPARATOR ||
           d == U_EUROPEAN_NUMBER_TERMINATOR || d == U_OTHER_NEUTRAL || d == U_BOUNDARY_NEUTRAL ||
           d == U_DIR_NON_SPACING_MARK;
  };
  for (std::string_view label : split_labels(unicode)) {
    std::vector<UCharDirection> dirs;
    for (int32_t i = 0; i < int32_t(label.size());) {
      UChar32 c;
      U8_NEXT(label.data(), i, int32_t(label.size()), c);
      dirs.push_back(c < 0 ? U_OTHER_NEUTRAL : u_charDirection(c));
    }
    if (std::none_of(dirs.begin(), dirs.end(), is_rtl)) continue;
    size_t last = dirs.size();
    while (last > 0 && dirs[last - 1] == U_DIR_NON_SPACING_MARK) --last;
    if (last == 0) return false;
    --last;  // the last character that is not a mark
    if (dirs[0] == U_LEFT_TO_RIGHT) {
      for (size_t i = 0; i < last; ++i)
        if (dirs[i] != U_LEFT_TO_RIGHT && !is_neutral(dirs[i])) return false;
      continue;
    }
    bool en = false, an = false;
    for (size_t i = 0; i <= last; ++i) {
      en = en || dirs[i] == U_EUROPEAN_NUMBER;
      an = an || dirs[i] == U_ARABIC_NUMBER;
      if (!is_rtl(dirs[i]) && !is_neutral(dirs[i])) return false;
    }
    if (en && an) return false;
    if (!is_rtl(dirs[last]) && dirs[last] != U_EUROPEAN_NUMBER) return false;
  }
  return true;
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off: ICU reports those errors
// too, and they are not failures here.
bool domain_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  if (!idna) return false;
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  out.resize(domain.size() * 4 + 64);
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  for (int attempt = 0;; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()),
                                       &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(size_t(n));
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(size_t(n));
    break;
  }
  uint32_t errors = info.errors & ~kIgnored;
  if (errors == UIDNA_ERROR_INVALID_ACE_LABEL && ace_labels_decode_to_ascii(out)) errors = 0;
  if (errors != 0) return false;
  // Labels with ignored errors carry ICU's marker; a real U+FFFD would have been disallowed.
  for (size_t at; (at = out.find(kReplacement)) != out.npos;) out.erase(at, kReplacement.size());
  return rtl_labels_pass(idna, out);
}

bool opaque_host_parses(std::string_view host) {
  for (char c : host)
    if (is_forbidden_host_code_point(c)) return false;
  return true;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Where the authority ends: at the first /, ?, # (and \ for special schemes).
size_t authority_end(std::string_view s, size_t from, bool special) {
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) return i;
  }
  return s.size();
}

bool port_parses(std::string_view port) {
  uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + uint32_t(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// The authority of a URL with "//": optional user information up to the last @, a host,
// an optional port.
bool authority_parses(std::string_view authority, bool special) {
  size_t at = authority.rfind('@');
  std::string_view host_port = at == authority.npos ? authority : authority.substr(at + 1);
  if (at != authority.npos && host_port.empty()) return false;
  // The host ends at the first colon outside brackets.
  bool in_brackets = false;
  size_t colon = host_port.npos;
  for (size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == '[') in_brackets = true;
    else if (c == ']') in_brackets = false;
    else if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host = host_port.substr(0, colon);
  if (colon != host_port.npos) {
    if (host.empty()) return false;
    if (!is_valid_host(host, special)) return false;
    return port_parses(host_port.substr(colon + 1));
  }
  if (host.empty()) return !special;
  return is_valid_host(host, special);
}

}  // namespace

bool is_valid_host(std::string_view host, bool special) {
  if (!host.empty() && host[0] == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    return ipv6_parses(host.substr(1, host.size() - 2));
  }
  if (!special) return opaque_host_parses(host);
  std::string ascii;
  if (!domain_to_ascii(percent_decode(host), ascii) || ascii.empty()) return false;
  for (char c : ascii)
    if (is_forbidden_domain_code_point(c)) return false;
  if (ends_in_a_number(ascii)) return ipv4_parses(ascii);
  return true;
}

bool is_valid_url(std::string_view text) {
  std::string in = preprocess(text);
  if (in.empty() || !is_alpha(in[0])) return false;
  size_t colon = 1;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.'))
    ++colon;
  if (colon >= in.size() || in[colon] != ':') return false;  // no scheme, and no base to fall back on
  std::string scheme = in.substr(0, colon);
  for (char& c : scheme) c = char(c | (is_alpha(c) ? 0x20 : 0));
  std::string_view rest = std::string_view(in).substr(colon + 1);
  const bool special = is_special_scheme(scheme);
  auto slash = [&](size_t i) { return i < rest.size() && (rest[i] == '/' || (special && rest[i] == '\\')); };

  if (scheme == "file") {
    if (!slash(0) || !slash(1)) return true;  // a path
    size_t end = 2;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view host = rest.substr(2, end - 2);
    if (host.empty() || is_windows_drive_letter(host)) return true;
    return is_valid_host(host, true);
  }
  if (special) {
    size_t start = 0;
    while (slash(start)) ++start;  // any number of slashes, or none
    return authority_parses(rest.substr(start, authority_end(rest, start, true) - start), true);
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')
    return authority_parses(rest.substr(2, authority_end(rest, 2, false) - 2), false);
  return true;  // an opaque path, or a path
}

}  // namespace zolk::validation
