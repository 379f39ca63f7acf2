// The pattern dialect on RE2: class translation, anchors, refusals and the cache.
#include "validation/pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/pattern_budget.h"

namespace zolk::validation {
namespace {

// The test fails when compile_pattern refuses the pattern, and the helper then returns false, so
// the caller's expectation cannot pass by accident.
bool matches(std::string_view pattern, std::string_view text) {
  auto re = compile_pattern(pattern);
  EXPECT_TRUE(re) << pattern;
  return re && pattern_matches(*re, text);
}

// translate_pattern rewrites \d and \D into \p{Nd} and \P{Nd} both outside and inside brackets. It
// leaves untouched text between \Q and \E and POSIX classes.
TEST(Pattern, TranslatesClassEscapes) {
  EXPECT_EQ(translate_pattern("^\\d+\\.\\D$"), "^\\p{Nd}+\\.\\P{Nd}$");
  EXPECT_EQ(translate_pattern("[\\d_]"), "[\\p{Nd}_]");
  EXPECT_EQ(translate_pattern("\\\\d"), "\\\\d");            // an escaped backslash, then d
  EXPECT_EQ(translate_pattern("\\Q\\d\\E\\d"), "\\Q\\d\\E\\p{Nd}");
  EXPECT_EQ(translate_pattern("[]\\d]"), "[]\\p{Nd}]");      // ] first in brackets is literal
  EXPECT_EQ(translate_pattern("[[:alpha:]\\d]"), "[[:alpha:]\\p{Nd}]");
}

// \d, \w and \s match Unicode digits, letters and spaces, such as Arabic-Indic digits, é and the
// ideographic space.
TEST(Pattern, UnicodeClassesAndEndOnlyAnchor) {
  EXPECT_TRUE(matches("^\\d+$", "\u0661\u0662\u0663"));
  EXPECT_FALSE(matches("^\\d+$", "12a"));
  EXPECT_TRUE(matches("^\\w+$", "\u00e9t\u00e9_1"));
  EXPECT_TRUE(matches("^\\s$", "\u3000"));
  EXPECT_FALSE(matches("^\\S$", "\u3000"));
  // Negated classes keep their Unicode meaning inside brackets.
  EXPECT_FALSE(matches("^[\\S]$", "\u3000"));
  // [^\S\n] means whitespace other than newline, so the ideographic space, the no-break space and
  // tab pass while a newline fails.
  EXPECT_TRUE(matches("^[^\\S\\n]+$", "\u3000\u00a0\t"));
  EXPECT_FALSE(matches("^[^\\S\\n]+$", " \n"));
  EXPECT_TRUE(matches("^[\\S]+$", "a\u00e9\U0001F600\x01"));
  EXPECT_FALSE(matches("^[\\W_]$", "\u00e9"));
  EXPECT_TRUE(matches("^[\\W_]+$", "_! \u3000"));
  EXPECT_FALSE(matches("^[^\\W]$", "!"));
  EXPECT_TRUE(matches("^[^\\W]$", "\u0661"));
  // $ matches only at the very end, so a trailing newline fails.
  EXPECT_FALSE(matches("^a$", "a\n"));
  // Without anchors a match may start anywhere in the text, and case matters.
  EXPECT_TRUE(matches("b", "abc"));
  EXPECT_FALSE(matches("B", "abc"));
}

// Syntax errors, lookaheads, backreferences, repeat counts past RE2's limit and reversed ranges
// all give a null pointer.
TEST(Pattern, RefusedPatternsAreNull) {
  for (const char* p : {"(", "(?=a)", "(a)\\1", "a{1001}", "[z-a]"}) EXPECT_FALSE(compile_pattern(p)) << p;
}

// The byte limit is exact: kMaxPatternBytes bytes compile and one more byte is refused.
TEST(Pattern, PatternsPastTheBudgetAreNull) {
  EXPECT_TRUE(compile_pattern(std::string(platform::kMaxPatternBytes, 'a')));
  EXPECT_FALSE(compile_pattern(std::string(platform::kMaxPatternBytes + 1, 'a')));
  EXPECT_TRUE(compile_pattern("^[\\w.-]{1,255}$"));  // within RE2's memory budget
  EXPECT_FALSE(compile_pattern("^[\\w.-]{1,255}[\\w.-]{1,255}$"));  // past it
}

// A second compile of the same text returns the cached object itself, so the two pointers are
// equal.
TEST(Pattern, CompiledOncePerText) {
  EXPECT_EQ(compile_pattern("^x+y$").get(), compile_pattern("^x+y$").get());
}

// A backtracking engine would take exponential time on 200000 'a's followed by '!'; RE2 answers in
// time linear in the text.
TEST(Pattern, NestedQuantifiersStayLinear) {
  std::string text(200000, 'a');
  text += '!';
  EXPECT_FALSE(matches("^(a+)+$", text));
}

}  // namespace
}  // namespace zolk::validation
