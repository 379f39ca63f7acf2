// What the library tells a person on standard error when nothing else listens: its own warnings
// and errors (log_facade.h) and the log writers' losses (log/loss_report.h). A note is one write
// that never waits: a full pipe, a stalled terminal or a FIFO without a reader loses it rather
// than holding the thread that reports. Covered by tests/native/platform/stderr_note_test.cpp
// and tests/python/test_stderr_note.py.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolk::platform {

// Where notes go: descriptor 2, written as it is at each note, as C's and Python's standard error
// are (a file the program has put on it since gets them; none while it is closed); or -1 when
// descriptor 2 was not open as the library was loaded (a program started with `2>&-`): a file the
// program opens later takes that number and must never get a note. No descriptor of the
// library's is kept for this: a program that closes what it did not open, or a daemon it forks,
// meets nothing of the library's.
int standard_error();

// One attempt to write `text` to `fd` that never waits, for any kind of file, through the
// descriptor itself as the program holds it (platform::write_now in fd_io.h): the bytes that
// went out (0 when none could). A pipe takes a text of at most PIPE_BUF bytes whole or not at
// all; a terminal or a socket may take only its head. A pipe or FIFO whose reader has gone takes
// nothing, and raises no SIGPIPE in whatever thread writes.
size_t write_without_waiting(int fd, std::string_view text);

// `head` and `text` as one line ending in "\n" of at most PIPE_BUF bytes, so that a pipe takes
// it in one piece: a longer `text` is cut at a character boundary and ends in "...".
std::string line_within_pipe_buf(std::string_view head, std::string_view text);

// `head` and `text` as one line on standard_error(), written without waiting; a line that finds
// no room is lost.
void note_on_standard_error(std::string_view head, std::string_view text);

}  // namespace zolk::platform
