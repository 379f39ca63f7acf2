// Base64url: the RFC 4648 vectors, every refusal of the strict decoder, and round trips.
#include "auth/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace zolk::auth {
namespace {

std::string encode(std::string_view bytes) {
  std::string out = "prefix:";
  append_base64url(out, bytes);
  EXPECT_EQ(out.size(), 7 + base64url_size(bytes.size()));
  return out.substr(7);
}

TEST(Base64Url, EncodesTheRfc4648VectorsWithoutPadding) {
  std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (auto& [bytes, text] : cases) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode_base64url(text), bytes) << text;
  }
}

TEST(Base64Url, RefusesAnyTextThatIsNotTheCanonicalEncoding) {
  const char* refused[] = {
      "Zg==", "Zm8=", "Zg=",             // padding
      "Z", "Zm9vY",                      // a lone character in the last group
      "Zh", "Zm9", "Zm+v", "Zm/v",       // unused bits set; the standard alphabet's + and /
      "Zm9v\n", " Zg", "Zm 9v", "Zm.v",  // white space and separators
      "Zm\x00v",
  };
  for (const char* text : refused) EXPECT_FALSE(decode_base64url(text)) << text;
  EXPECT_FALSE(decode_base64url(std::string_view("Zm\0v", 4)));
}

TEST(Base64Url, RoundTripsEveryByteAtEveryLength) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(decode_base64url(encode(bytes)), bytes) << n;
    bytes.push_back(static_cast<char>((n * 167 + 13) & 0xff));
  }
}

}  // namespace
}  // namespace zolk::auth
