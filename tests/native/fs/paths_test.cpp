// Parent and final component by path components.
#include <gtest/gtest.h>

#include "fs/file_system.h"

namespace zolk::fs {
namespace {

TEST(PathParts, ParentAndFileName) {
  struct Case {
    const char* path;
    std::optional<std::string> parent, name;
  };
  const std::vector<Case> cases = {
      {"out.txt", "", "out.txt"},   {"a/b.log", "a", "b.log"},   {"a/b/", "a", "b"},
      {"/x", "/", "x"},             {"/", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
      {"a/..", "a", std::nullopt},  {"..", "", std::nullopt},    {"a//b", "a", "b"},
      {"a/b/.", "a", "b"},
  };
  for (const Case& c : cases) {
    auto p = fs::paths::parent(c.path);
    EXPECT_EQ(p ? std::optional<std::string>(p->native()) : std::nullopt, c.parent) << c.path;
    EXPECT_EQ(fs::paths::file_name(c.path), c.name) << c.path;
  }
}

}  // namespace
}  // namespace zolk::fs
