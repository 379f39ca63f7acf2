// Writing to an open file descriptor, shared by every file writer: the write loop for files,
// and the one write that never waits, for a descriptor that may be blocking and is not ours to
// change (the program's standard output and error). Covered by tests/native/platform/
// fd_io_test.cpp, stderr_note_test.cpp and, through the writers, tests/python/test_fs.py.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <system_error>

namespace zolk::platform {

// Writes every byte of `data` to `fd`, continuing after short writes and EINTR; the first
// other failure comes back as its error code (some bytes may have been written by then: their
// count in `written`, when given).
std::error_code write_all(int fd, std::string_view data, size_t* written = nullptr);

// One write of `data` to `fd` that never waits for room, whatever the descriptor's own flags:
// the bytes that went, or -1 with errno (EAGAIN when there is no room now). The descriptor is
// written as it is, never opened again by its path, and its flags are never changed: a blocking
// one is shared with the program, and another user's pipe refuses a second open.
// - A pipe or FIFO is written with RWF_NOWAIT: a text of at most PIPE_BUF bytes goes whole or
//   not at all.
// - A socket is sent to with MSG_DONTWAIT.
// - A terminal cannot be told not to wait: it is written in pieces, each only once it polls
//   writable, small enough for the room a pseudo-terminal then has (see fd_io.cpp). Another
//   writer taking that room between the look and the write can still make a piece wait.
// - A regular file or a block device never waits for a reader: written as it is, at its own
//   offset.
// Nothing raises SIGPIPE: a pipe whose reader has gone fails EPIPE, and the signal the write
// raised is taken in this thread; one that was pending before is left alone.
ssize_t write_now(int fd, std::string_view data);

}  // namespace zolk::platform
