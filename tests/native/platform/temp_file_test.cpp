// Unique temporary names: their form, distinct draws, and exclusive creation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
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

TEST(TempFile, ANameTooLongForTheRestIsCutNeverTheUniquePart) {
  // 255 bytes, three to a character: every limit below cuts at another point of a character.
  std::string name;
  for (int i = 0; i < 85; ++i) name += "\u2713";
  const std::regex form("\\.tmp_[0-9]+_[0-9]+_[0-9a-f]{16}_(\u2713)*");
  for (size_t name_max : {255, 254, 253, 100, 99, 98}) {
    const std::string temp = unique_temp_name(name, name_max);
    EXPECT_TRUE(std::regex_match(temp, form)) << name_max << ": " << temp;
    EXPECT_LE(temp.size(), name_max);
    EXPECT_GT(temp.size() + 3, name_max) << "as much of the name as fits";
  }
  const test::TestDir scratch("temp_file_");
  std::filesystem::path path;
  int fd = create_unique_temp(scratch.path(), name, path, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(path.parent_path(), scratch.path());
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
