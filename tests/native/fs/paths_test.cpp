// Parent and final component by path components; the paths that name a standard stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fs/file_system.h"

namespace zolk::fs {
namespace {

TEST(PathParts, ParentAndFileName) {
  struct Case {
    const char* path;
    std::optional<std::string> parent, name;
  };
  // A trailing slash or "." is dropped and repeated slashes count as one, so "a/b/." gives parent
  // "a" and name "b"; ".." has an empty parent but no name, and "/" and "" have neither.
  const std::vector<Case> cases = {
      {"out.txt", "", "out.txt"},   {"a/b.log", "a", "b.log"},   {"a/b/", "a", "b"},
      {"/x", "/", "x"},             {"/", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
      {"a/..", "a", std::nullopt},  {"..", "", std::nullopt},    {"a//b", "a", "b"},
      {"a/b/.", "a", "b"},
  };
  for (const Case& c : cases) {
    auto p = fs::paths::parent(c.path);
    // The parent is compared as its native string, with no parent as nullopt.
    EXPECT_EQ(p ? std::optional<std::string>(p->native()) : std::nullopt, c.parent) << c.path;
    EXPECT_EQ(fs::paths::file_name(c.path), c.name) << c.path;
  }
}

TEST(PathParts, StandardStreamsByAnyNameTheKernelFollows) {
  // The process id in the name keeps concurrent runs apart; the removal first clears what an
  // earlier run with the same id left.
  const auto dir = std::filesystem::temp_directory_path() / ("zolk_streams_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Links reached by name: one to stdout, a relative chain of two hops, a directory link to this
  // process's descriptor directory, and one to /dev/null, which is no stream.
  std::filesystem::create_symlink("/dev/stdout", dir / "out");
  std::filesystem::create_symlink("out", dir / "chain");
  std::filesystem::create_directory_symlink("/proc/self/fd", dir / "fds");
  std::filesystem::create_symlink("/dev/null", dir / "null");
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  const std::string own_task = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/fd/";
  // x/fd/1 ends like a descriptor path but lies outside /proc, so it must not count.
  std::filesystem::create_directory(dir / "x");
  std::filesystem::create_directory(dir / "x" / "fd");
  struct Case {
    std::string path;
    std::optional<int> stream;
  };
  // Only descriptors 0 to 2, in this process's or this thread's descriptor directory, count: fd 3,
  // the spelling 01, pid 1's entries and fdinfo do not.
  const std::vector<Case> cases = {
      {"/dev/stdout", 1},         {"/dev/stderr", 2},        {"/dev/stdin", 0},
      {"/proc/self/fd/1", 1},     {"/dev/fd/2", 2},          {own + "1", 1},
      {(dir / "out").native(), 1}, {(dir / "chain").native(), 1}, {(dir / "fds/2").native(), 2},
      {"/proc/self/fd/3", {}},    {"/proc/self/fd/01", {}},  {(dir / "null").native(), {}},
      {"/proc/thread-self/fd/1", 1}, {own_task + "2", 2},    {"/proc/self/task/" + std::to_string(::gettid()) + "/fd/0", 0},
      {"/proc/1/fd/1", {}},       {(dir / "1").native(), {}}, {"1", {}},
      {"/proc/1/task/1/fd/1", {}}, {"/proc/self/fdinfo/1", {}}, {(dir / "x/fd/1").native(), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(fs::paths::standard_stream(c.path), c.stream) << c.path;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zolk::fs
