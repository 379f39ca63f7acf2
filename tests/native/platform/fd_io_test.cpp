// The shared write loop: every byte arrives through short writes, and a failure is its errno.
#include "platform/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace zolk::platform {
namespace {

TEST(WriteAllTest, AWriteLargerThanThePipeArrivesWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'x');  // far beyond a pipe's buffer: many short writes
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
  });
  std::error_code ec = platform::write_all(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_FALSE(ec);
  EXPECT_EQ(received, data);
}

TEST(WriteAllTest, AFailureIsReportedAsItsErrno) {
  EXPECT_EQ(platform::write_all(-1, "x"), std::error_code(EBADF, std::generic_category()));
  EXPECT_FALSE(platform::write_all(-1, ""));  // nothing to write, nothing tried
}

}  // namespace
}  // namespace zolk::platform
