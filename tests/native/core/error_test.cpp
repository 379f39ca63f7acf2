// Display and debug texts of Error, and the conversions from platform failures.
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/lock.h"

namespace zolk {
namespace {

// An error with its expected display text and its debug text, where debug names the kind and gives
// its fields as quoted, escaped texts.
struct TextCase {
  Error error;
  std::string display;
  std::string debug;
};

// Kinds with two fields take them from the vector in order, for example module, then dependency.
// Circular dependencies join names with " -> ", and an empty list leaves the prefix alone. Other
// has no display prefix.
TEST(ErrorTest, DisplayAndDebugTexts) {
  const TextCase cases[] = {
      {Error::other(""), "", "Other(\"\")"},
      {Error(ErrorKind::Io, "disk \"full\"\n"), "IO error: disk \"full\"\n", "Io(\"disk \\\"full\\\"\\n\")"},
      {Error::circular_dependency({"a", "b", "a"}), "Circular dependency detected: a -> b -> a",
       "CircularDependency { modules: [\"a\", \"b\", \"a\"] }"},
      {Error::circular_dependency({}), "Circular dependency detected: ", "CircularDependency { modules: [] }"},
      {Error::circular_dependency({"solo"}), "Circular dependency detected: solo",
       "CircularDependency { modules: [\"solo\"] }"},
      {Error(ErrorKind::MissingDependency, std::vector<std::string>{"api", "db"}),
       "Module api depends on missing module: db",
       "MissingDependency { module_name: \"api\", dependency: \"db\" }"},
      {Error(ErrorKind::DeviceAllocationFailed, std::vector<std::string>{"gpu0", "busy"}),
       "Device allocation failed for gpu0: busy", "DeviceAllocationFailed { device_id: \"gpu0\", reason: \"busy\" }"},
      {Error(ErrorKind::FrameError, "bad"), "Frame error: bad", "FrameError(\"bad\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ErrorTest, DebugQuotingEscapesControlsAndKeepsUnicode) {
  EXPECT_EQ(debug_quote("a\\b\t\r\n"), "\"a\\\\b\\t\\r\\n\"");
  EXPECT_EQ(debug_quote(std::string("nul\0end", 7)), "\"nul\\0end\"");
  EXPECT_EQ(debug_quote("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(debug_quote("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\"");
  EXPECT_EQ(debug_quote("zero\xe2\x80\x8bwidth"), "\"zero\\u{200b}width\"");
  // Non-printable by category (separators but the blank, format, private-use, unassigned)
  // and grapheme extenders are escaped; printable letters and symbols are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"\xc2\xa0", "\\u{a0}"},          {"\xe2\x80\x83", "\\u{2003}"},  {"\xd8\x80", "\\u{600}"},
      {"\xee\x80\x80", "\\u{e000}"},   {"\xcd\xb8", "\\u{378}"},      {"\xd2\x83", "\\u{483}"},
      {"\xf3\xa0\x80\x81", "\\u{e0001}"}, {"\xef\xbf\xbf", "\\u{ffff}"}, {"\xe2\x80\xa9", "\\u{2029}"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, {"\xe4\xb8\xad", "\xe4\xb8\xad"}, {" ", " "},
  };
  // Each pair gives raw UTF-8 input and the text expected between the quotes.
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quote(text), "\"" + quoted + "\"") << quoted;
}

// An error code gives its system message followed by "(os error N)". A lock error's own text is
// nested after "Invalid state: Lock error: ".
TEST(ErrorTest, ConversionsKeepOnlyTheText) {
  EXPECT_EQ(Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).display(),
            "IO error: I/O operation failed: No such file or directory (os error 2)");
  EXPECT_EQ(Error::serde("expected value at line 1").display(), "Serialization error: expected value at line 1");
  EXPECT_EQ(Error::redis("connection refused").display(), "Redis error: connection refused");
  EXPECT_EQ(Error::from_lock(LockError::from_context("registry")).display(),
            "Invalid state: Lock error: Lock acquisition failed: registry");
  EXPECT_EQ(Error::from_lock(LockError::poisoned("spans")).display(),
            "Invalid state: Lock error: Lock poisoned during acquisition: spans");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> ok = 7;
  Result<int> bad = Error::other("no");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "no");
  Status done;
  EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace zolk
