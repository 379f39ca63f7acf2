// What the library tells a person on standard error when nothing else listens: its own warnings
// and errors (log_facade.h). A note is handed to the writer of the program's streams
// (stream_writer.h) and never waited for: one that finds the queue full is lost rather than
// holding the thread that notes. Covered by tests/native/platform/log_facade_test.cpp and
// tests/python/test_stderr_note.py; the writer by tests/native/platform/stream_writer_test.cpp.
#pragma once

#include <string>
#include <string_view>

namespace zolk::platform {

// `head` and `text` as one line ending in "\n" of at most PIPE_BUF bytes, so that a pipe takes
// it in one piece: a longer `text` is cut at a character boundary and ends in "...".
std::string line_within_pipe_buf(std::string_view head, std::string_view text);

// `head` and `text` as one line on standard error, descriptor 2 as the program holds it when the
// line is written; nowhere when it was not open as the library was loaded (a file the program
// opened later may have its number). No descriptor of the library's is kept for it.
void note_on_standard_error(std::string_view head, std::string_view text);

}  // namespace zolk::platform
