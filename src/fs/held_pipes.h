// Internal to src/fs: the pipes and FIFOs that the process holds open for FileSystem::
// append_lines, one per path, shared by every log writer of the process. A reader such as `cat`,
// or a shipper that reads until no writer is left, ends at the first close: a pipe opened for
// each batch gave it one batch, and every later one was lost as "has no reader" (#54). Held, the
// reader gets one stream until the last writer that claims it ends (FileSystem::claim_pipe), the
// process ends or the reader leaves. (The program's standard streams are written by the writer
// of platform/stream_writer.h, never here.) Covered by
// tests/native/log/logger_test.cpp and tests/python/test_log.py.
//
// A held descriptor is the library's, not the program's:
// - It is opened with O_CLOEXEC, and a forked child closes its copies at once (before it has
//   another thread) and holds none of its parent's pipes: a daemon forked after the import must
//   not keep its caller's pipe open, and what the parent left cut short is the parent's. The
//   table's lock, held across the fork, is given back in the child before the table is left.
// - A program may close descriptors it does not know (a daemon's clean-up) and get the number
//   again for a file of its own, also while an append waits on it. Before each append, and after
//   each wait, the descriptor is checked to be still the one opened here (the same pipe, the
//   same flags); one that is not is forgotten, never written to nor closed, and the path is
//   opened again.
// - The path is looked at before each append: when it names another file (a FIFO made anew),
//   the old pipe is let go.
// - A pipe whose reader has gone fails the write (EPIPE, raising no SIGPIPE) and is let go; the
//   next append opens the path again without waiting, which fails at once while no reader has
//   it open, and gives a new reader the stream from there on.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "fs/file_system.h"
#include "fs/waiting_io.h"

namespace zolk::fs::held_pipes {

// Appends `text` to the pipe or FIFO that `path` names, through the descriptor held for the
// path, opened first when there is none; nothing when the path names no pipe (the caller
// appends as usual; a pipe held for it is let go first). Waits until `deadline` for the
// process's other appends to this path, the file's lock and room; fails as
// FileSystem::append_text does, `limit` named in the texts. See FileSystem::append_lines.
std::optional<Status> append(const std::filesystem::path& path, std::string_view text, waiting_io::Deadline deadline,
                             std::chrono::milliseconds limit, FileSystem::LinesAppended& done);

// See FileSystem::take_cut_lines, claim_pipe and release_pipe.
std::vector<std::pair<std::filesystem::path, Error>> take_cut_lines();
void claim(const std::filesystem::path& path);
std::vector<std::pair<std::filesystem::path, Error>> release(const std::filesystem::path& path);

}  // namespace zolk::fs::held_pipes
