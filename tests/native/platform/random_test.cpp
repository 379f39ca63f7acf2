// Identifier form and uniqueness (across threads and forked processes), and the range of the
// sampling draw.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "platform/random.h"

namespace zolk::platform {
namespace {

TEST(Random, UuidsAreVersion4LowerCaseAndDistinct) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {  // several refills of the per-thread entropy block
    std::string id = uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(Random, ThreadsDrawDifferentIdentifiers) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&ids, i] { ids[i] = uuid_v4(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// A forked child must not replay the identifiers its parent has buffered but not yet drawn.
TEST(Random, ForkedProcessesDrawDifferentIdentifiers) {
  uuid_v4();  // leaves a partly used entropy block in this thread
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = uuid_v4();
    ssize_t written = write(fds[1], id.data(), id.size());
    _exit(written == ssize_t(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string from_child(36, '\0');
  ssize_t got = read(fds[0], from_child.data(), from_child.size());
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 36);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(uuid_v4(), from_child);
}

TEST(Random, UnitDrawStaysInHalfOpenRange) {
  double lo = 1, hi = 0, sum = 0;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    double u = random_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
    sum += u;
  }
  EXPECT_LT(lo, 0.001);
  EXPECT_GT(hi, 0.999);
  EXPECT_NEAR(sum / n, 0.5, 0.01);
}

}  // namespace
}  // namespace zolk::platform
