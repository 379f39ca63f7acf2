// The hand-written compact JSON texts of json_text.h. They run once per protocol message
// on a hot path, so escaping and number forms come from tables built at compile time.
// Covered by tests/native/platform/json_text_test.cpp.
#include "platform/json_text.h"

#include <emmintrin.h>

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace zolk::platform {
namespace {

// Bytes of output per input byte inside a JSON string.
constexpr std::array<uint8_t, 256> kEscapedSize = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 ? 6 : 1;
  for (char c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) t[static_cast<uint8_t>(c)] = 2;
  return t;
}();

struct DecimalByte {
  char text[3];
  uint8_t size;
};

constexpr std::array<DecimalByte, 256> kDecimalBytes = [] {
  std::array<DecimalByte, 256> t{};
  for (int v = 0; v < 256; ++v) {
    DecimalByte& d = t[v];
    if (v >= 100) d = {{char('0' + v / 100), char('0' + v / 10 % 10), char('0' + v % 10)}, 3};
    else if (v >= 10) d = {{char('0' + v / 10), char('0' + v % 10), 0}, 2};
    else d = {{char('0' + v), 0, 0}, 1};
  }
  return t;
}();

// Each byte's decimal text followed by a comma, in four bytes, so that an array element is
// one four-byte store; `kDecimalBytes` gives how many of them count.
constexpr std::array<std::array<char, 4>, 256> kDecimalCommas = [] {
  std::array<std::array<char, 4>, 256> t{};
  for (int v = 0; v < 256; ++v) {
    const DecimalByte& d = kDecimalBytes[v];
    for (int k = 0; k < d.size; ++k) t[v][k] = d.text[k];
    t[v][d.size] = ',';
  }
  return t;
}();

char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kEscapedSize[c] == 1) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (char e = short_escape(c)) {
      out.push_back('\\');
      out.push_back(e);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out.append("\\u00", 4);
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

size_t json_string_size(std::string_view text) {
  size_t n = 2;
  for (char c : text) n += kEscapedSize[static_cast<unsigned char>(c)];
  return n;
}

void append_json_unsigned(std::string& out, uint64_t value) {
  char buf[20];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, size_t(end - buf));
}

size_t json_unsigned_size(uint64_t value) {
  size_t n = 1;
  while (value >= 10) {
    value /= 10;
    ++n;
  }
  return n;
}

void append_json_byte_array(std::string& out, std::string_view bytes) {
  // At most four bytes per element ("255,"); growing once keeps the loop free of checks.
  size_t at = out.size();
  out.resize(at + 2 + 4 * bytes.size());
  char* p = out.data() + at;
  *p++ = '[';
  for (char b : bytes) {
    auto v = static_cast<unsigned char>(b);
    std::memcpy(p, kDecimalCommas[v].data(), 4);
    p += kDecimalBytes[v].size + 1;
  }
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out.resize(size_t(p - out.data()));
}

size_t json_byte_array_size(std::string_view bytes) {
  size_t n = bytes.size();
  if (n == 0) return 2;
  // The brackets, n - 1 commas and a digit per byte, then one more digit for each byte from
  // 10 up and another for each from 100 up, counted sixteen bytes at a time.
  size_t size = 2 + (n - 1) + n;
  const __m128i nine = _mm_set1_epi8(9), ninety_nine = _mm_set1_epi8(99), one = _mm_set1_epi8(1);
  __m128i sums = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    __m128i extra = _mm_add_epi8(_mm_min_epu8(_mm_subs_epu8(v, nine), one), _mm_min_epu8(_mm_subs_epu8(v, ninety_nine), one));
    sums = _mm_add_epi64(sums, _mm_sad_epu8(extra, _mm_setzero_si128()));
  }
  size += size_t(_mm_cvtsi128_si64(sums)) + size_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  for (; i < n; ++i) size += kDecimalBytes[static_cast<unsigned char>(bytes[i])].size - 1u;
  return size;
}

}  // namespace zolk::platform
