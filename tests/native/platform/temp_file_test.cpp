// Unique temporary names: their form, distinct draws, and exclusive creation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "platform/temp_file.h"
#include "support.h"

namespace zolk::platform {
namespace {

TEST(TempFile, NamesCarryProcessThreadAndRandomPart) {
  const std::string ids = "\\.tmp_" + std::to_string(::getpid()) + "_" + std::to_string(::gettid()) + "_";
  const std::regex form(ids + "[0-9a-f]{16}_out\\.txt");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string name = unique_temp_name("out.txt");
    ASSERT_TRUE(std::regex_match(name, form)) << name;
    ASSERT_TRUE(seen.insert(name).second) << name;
  }
}

TEST(TempFile, CreatesFreshFilesAndRefusesBadDirectories) {
  const test::TestDir scratch("temp_file_");
  const std::filesystem::path& dir = scratch.path();
  std::filesystem::path first, second;
  int a = create_unique_temp(dir, "t", first, 0666), b = create_unique_temp(dir, "t", second, 0666);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), dir);
  ::close(a);
  ::close(b);

  std::filesystem::path path;
  EXPECT_EQ(create_unique_temp(dir / "missing", "t", path, 0666), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(create_unique_temp(dir, std::string_view("a\0b", 3), path, 0666), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace zolk::platform
