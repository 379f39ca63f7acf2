// UTF-8 validity and Unicode white-space trimming.
#include <gtest/gtest.h>

#include "platform/text.h"

namespace zolk {
namespace {

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain é € 𝄞"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Trim, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_space(" \t\n\u00a0\u2003x y\u3000\u2029 "), "x y");
  EXPECT_EQ(trim_unicode_space("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space("\xffx\xff"), "\xffx\xff");
}

}  // namespace
}  // namespace zolk
