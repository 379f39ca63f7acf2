// UTF-8 validity, Unicode white-space trimming and URL redaction.
#include <gtest/gtest.h>

#include "platform/text.h"

namespace zolk::platform {
namespace {

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(platform::is_valid_utf8("plain é € 𝄞"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80"})
    EXPECT_FALSE(platform::is_valid_utf8(bad)) << bad;
}

TEST(Utf8, InvalidByteIsFoundAtItsIndex) {
  EXPECT_EQ(platform::invalid_utf8_at("ascii \xc3\xa9 \xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_EQ(platform::invalid_utf8_at("ab\xff"), 2u);
  EXPECT_EQ(platform::invalid_utf8_at("a\xc3("), 2u);           // bad continuation
  EXPECT_EQ(platform::invalid_utf8_at("a\xe2\x82"), 1u);        // cut off: the lead byte
  EXPECT_EQ(platform::invalid_utf8_at("\xc0\xaf"), 0u);         // overlong
  EXPECT_EQ(platform::invalid_utf8_at("\xed\xa0\x80"), 1u);     // surrogate
  EXPECT_EQ(platform::invalid_utf8_at("\xf4\x90\x80\x80"), 1u); // above U+10FFFF
  EXPECT_EQ(platform::invalid_utf8_message("ab\xff", 2), "invalid UTF-8 byte at index 2: 0xFF");
}

TEST(Trim, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(platform::trim_unicode_space(" \t\n\u00a0\u2003x y\u3000\u2029 "), "x y");
  EXPECT_EQ(platform::trim_unicode_space("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(platform::trim_unicode_space("   "), "");
  EXPECT_EQ(platform::trim_unicode_space("\xffx\xff"), "\xffx\xff");
}

TEST(RedactUrl, OnlyTheUserPartOfTheAuthorityGoes) {
  struct Case { const char* in; const char* out; };
  for (Case c : {Case{"https://u:p@h:1/x?q=a@b", "https://h:1/x?q=a@b"}, Case{"http://p@h/", "http://h/"},
                 Case{"https://h/a@b", "https://h/a@b"}, Case{"not a url @", "not a url @"},
                 Case{"http://a:b@c@h", "http://h"}, Case{"tcp://u:p w@h:9", "tcp://h:9"}})
    EXPECT_EQ(platform::redact_url(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zolk::platform
