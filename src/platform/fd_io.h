// Writing to an open file descriptor, shared by every file writer. Covered by
// tests/native/platform/fd_io_test.cpp and, through the writers, tests/python/test_fs.py.
#pragma once

#include <cstddef>
#include <string_view>
#include <system_error>

namespace zolk::platform {

// Writes every byte of `data` to `fd`, continuing after short writes and EINTR; the first
// other failure comes back as its error code (some bytes may have been written by then: their
// count in `written`, when given).
std::error_code write_all(int fd, std::string_view data, size_t* written = nullptr);

}  // namespace zolk::platform
