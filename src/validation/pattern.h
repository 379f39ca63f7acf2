// Our pattern dialect on RE2, shared by the fixed patterns of the rules and the `pattern`
// keyword of schemas. RE2 matches in linear time, so no outside pattern can make a check
// hang. The dialect differs from RE2's own in its classes: \d, \s and \w (and their
// negations) mean the Unicode decimal digits, white space and word characters, not their
// ASCII subsets; \b stays RE2's ASCII word boundary. `^` and `$` anchor at the very start
// and end of the text (a trailing line feed is not skipped). Covered by
// tests/native/validation/pattern_test.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zolk::validation {

// RE2 syntax for a pattern of our dialect (the class escapes rewritten).
std::string translate_pattern(std::string_view pattern);

// The compiled pattern, or null when it is refused: longer than the outside-pattern budget
// (platform/pattern_budget.h), or refused by RE2 (bad syntax, look-around, back-references,
// too large). Compiled once per text and kept in a bounded process-wide cache; safe from any
// thread.
std::shared_ptr<const re2::RE2> compile_pattern(std::string_view pattern);

// Whether the pattern matches somewhere in the text (anchors make it a whole-text match).
bool pattern_matches(const re2::RE2& re, std::string_view text);

}  // namespace zolk::validation
