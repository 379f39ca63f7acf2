// Strict base64url; see base64url.h. Encoding takes twelve bytes at a time with SSSE3 where
// the processor has it (the shuffle-and-multiply split and the range lookup of W. Muła's
// vectorised base64, with the url alphabet's last two characters), otherwise two characters
// per 12 bits from a 4,096-entry table; decoding takes four characters at a time.
#include "auth/base64url.h"

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace zolk::auth {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

// The two characters of each 12-bit value, high six bits first.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
  std::array<std::array<char, 2>, 4096> t{};
  for (size_t v = 0; v < 4096; ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}
constexpr std::array<std::array<char, 2>, 4096> kPairs = make_pair_table();

// Twelve bytes to sixteen characters per step, while sixteen bytes can be loaded; returns
// how many bytes it encoded (a multiple of twelve).
__attribute__((target("ssse3"))) size_t write_base64url_ssse3(const unsigned char* in, size_t n, char*& o) {
  const __m128i split = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i shift_lut = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '-' - 62, '_' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12) {
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), split);
    // Each 32-bit lane holds one group's bytes as b1 b0 b2 b1; the multiplies move its four
    // six-bit values into the four bytes of the lane.
    __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    __m128i idx = _mm_or_si128(hi, lo);
    // 0..25 -> 13 ('A'), 26..51 -> 0 ('a' - 26), 52..61 -> 1..10, 62 -> 11, 63 -> 12.
    __m128i range = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), idx), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi8(_mm_shuffle_epi8(shift_lut, range), idx));
    o += 16;
  }
  return i;
}

const bool kHasSsse3 = __builtin_cpu_supports("ssse3");

}  // namespace

size_t base64url_size(size_t byte_count) { return byte_count / 3 * 4 + (byte_count % 3 ? byte_count % 3 + 1 : 0); }

char* write_base64url(std::string_view bytes, char* o) {
  auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  size_t i = kHasSsse3 ? write_base64url_ssse3(in, n, o) : 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(o, kPairs[v >> 12].data(), 2);
    std::memcpy(o + 2, kPairs[v & 0xfff].data(), 2);
    o += 4;
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
  }
  return o;
}

void append_base64url(std::string& out, std::string_view bytes) {
  size_t at = out.size();
  out.resize(at + base64url_size(bytes.size()));
  write_base64url(bytes, out.data() + at);
}

std::optional<size_t> decode_base64url_into(std::string_view text, char* out) {
  // A lone character in the last group cannot carry a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  char* o = out;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    if ((a | b | c | d) & 0xc0) return std::nullopt;  // kInvalid has the top bits set
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  size_t rest = n - i;
  if (rest) {
    uint32_t v = 0;
    for (size_t k = 0; k < rest; ++k) {
      uint8_t d = kDecode[in[i + k]];
      if (d == kInvalid) return std::nullopt;
      v = v << 6 | d;
    }
    // The bits left over after the last whole byte must be zero; otherwise two texts would
    // decode to the same bytes and a changed token could still verify.
    if (rest == 2) {
      if (v & 0xf) return std::nullopt;
      *o++ = static_cast<char>(v >> 4);
    } else {  // 3
      if (v & 0x3) return std::nullopt;
      *o++ = static_cast<char>(v >> 10);
      *o++ = static_cast<char>(v >> 2);
    }
  }
  return size_t(o - out);
}

std::optional<std::string> decode_base64url(std::string_view text) {
  std::string out(base64url_decoded_size(text.size()), '\0');
  std::optional<size_t> n = decode_base64url_into(text, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

}  // namespace zolk::auth
