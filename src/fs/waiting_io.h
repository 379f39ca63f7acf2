// Internal to src/fs: reading and writing a file that can make the call wait for its peer (a
// pipe or FIFO, a socket, a terminal or other character device), so that no such file holds a
// caller past its deadline or through Ctrl-C. Each wait is a poll of at most
// kInterruptCheckPeriod, the calling thread's interruption check (platform/runtime/interrupt.h)
// asked between them. A regular file never makes them wait, so its reads and writes cost what a
// plain loop costs. Covered by tests/python/test_fs.py and tests/native/log/logger_test.cpp.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zolk::fs::waiting_io {

using Deadline = std::chrono::steady_clock::time_point;

// What a descriptor is open on. A number is the library's file only just after a look: during a
// wait the program may close it (a daemon's clean-up of descriptors it did not open) and get the
// number again for a file of its own, which must then be neither written nor closed.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
FileId file_id(const struct stat& st);
// Nothing when `fd` is not open.
std::optional<FileId> file_id(int fd);
// The look after a wait: whether `fd` is still open on the file `id`. One that is not is the
// program's now: it is neither read, written, unlocked nor closed.
bool still_open_on(int fd, FileId id);

// Whether reading or writing a file of this mode may wait for a peer or a device.
inline bool may_wait(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode); }

// The errors of a wait given up: at the deadline, and when the calling thread was told to.
inline bool timed_out(const std::error_code& ec) { return ec == std::errc::timed_out; }
inline bool interrupted(const std::error_code& ec) { return ec == std::errc::interrupted; }
// The error of a descriptor that, after a wait, is no longer open on the file it was.
inline bool lost(const std::error_code& ec) { return ec == std::errc::bad_file_descriptor; }

// Writes all of `data` to `fd`, open on the file `id` with O_NONBLOCK (one of the library's
// own: the program's standard streams are never written here), waiting for room until
// `deadline`; `written` counts the bytes that went, also on failure. A pipe whose reader has gone
// raises no SIGPIPE (platform::write_once). After each wait, however it ended (room, the
// deadline, an interruption), the descriptor is looked at, and one no longer open on `id` fails
// the write (lost()) without being written to.
std::error_code write_all_by(int fd, FileId id, std::string_view data, Deadline deadline, size_t& written);

// Appends what `fd` (opened O_NONBLOCK, open on the file `id`) gives until its end to `out`,
// waiting for bytes until `deadline`. It waits before its first read: a FIFO that no writer has
// opened yet reads as ended, but polls as empty until one comes. After each wait, however it
// ended, the descriptor is looked at, and one no longer open on `id` fails the read (lost())
// without being read.
std::error_code read_all_by(int fd, FileId id, std::string& out, Deadline deadline);

}  // namespace zolk::fs::waiting_io
