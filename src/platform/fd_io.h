// Writing to an open file descriptor, shared by every file writer: the write loop for files, one
// write that raises no SIGPIPE, and the runs of whole lines a pipe takes whole. Covered by
// tests/native/platform/fd_io_test.cpp and, through the writers, tests/python/test_fs.py.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <system_error>

namespace zolk::platform {

// Writes every byte of `data` to `fd`, continuing after short writes and EINTR; the first
// other failure comes back as its error code (some bytes may have been written by then: their
// count in `written`, when given).
std::error_code write_all(int fd, std::string_view data, size_t* written = nullptr);

// One write of `data` to `fd`, retried after EINTR: the bytes that went, or -1 with errno. It
// waits as the descriptor does (one of the library's own, opened O_NONBLOCK, does not). A pipe
// whose reader has gone fails EPIPE and raises no SIGPIPE: the signal the write raised is taken
// in this thread; one that was pending before is left alone.
ssize_t write_once(int fd, std::string_view data);

// Where the run of whole lines that starts at `from` ends: as many as fit in `most` bytes, or
// one line alone when it is longer. A pipe takes a write of at most PIPE_BUF bytes whole or not
// at all, so no other writer of the pipe, in this process or another, lands inside such a run.
size_t end_of_pipe_run(std::string_view text, size_t from, size_t most = PIPE_BUF);

}  // namespace zolk::platform
