// Notes on standard error (stderr_note.h): one line, handed to the writer of the program's
// streams.
#include "platform/stderr_note.h"

#include <limits.h>
#include <unistd.h>

#include "platform/stream_writer.h"

namespace zolk::platform {

std::string line_within_pipe_buf(std::string_view head, std::string_view text) {
  constexpr std::string_view kCut = "...";
  std::string line(head);
  if (line.size() + text.size() + 1 <= PIPE_BUF) {
    line.append(text);
  } else {
    size_t keep = PIPE_BUF - line.size() - kCut.size() - 1;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    line.append(text.substr(0, keep)).append(kCut);
  }
  return line += '\n';
}

void note_on_standard_error(std::string_view head, std::string_view text) {
  (void)stream_writer::hand_over(STDERR_FILENO, line_within_pipe_buf(head, text));
}

}  // namespace zolk::platform
