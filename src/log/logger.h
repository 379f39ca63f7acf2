// The library's logger: callers filter, sample and queue entries; one writer thread per
// logger formats them into text or JSON lines for the console facade and the size-rotated
// log file in the `logs` category directory.
//
// Copies of a Logger share one queue and one writer. When the last copy goes, the writer
// writes what is queued and ends; at process exit every writer still alive drains and is
// joined, so no entry that log_message accepted is left unwritten and no thread is left
// behind. A batch the file cannot take (a full disk, the file-size limit, a lock another
// process holds on it for more than 200 ms) is lost whole, never torn, and counted in a report
// on standard error of how many lines were lost and why (see log/loss_report.h): at most one
// a second for the whole process, never waiting for room. Only a regular file named directly
// is rotated or cut back: never a symbolic link (/dev/stdout), a pipe or a device.
//
// A log file that is a pipe or a device is never waited for: a FIFO nobody reads loses each
// batch at once, and a reader that takes nothing for 200 ms loses the rest of the batch. A pipe
// is one stream: the process holds it open from batch to batch, whichever logger writes, until
// the last logger that names it ends (fs/held_pipes.h), and it gets whole lines, in writes it
// takes whole or not at all (a line longer than PIPE_BUF it took in part is finished by its
// next batch); every line is written or told lost once. /dev/stdout and /dev/stderr are the
// program's descriptors 1 and 2, whose batches are handed to the writer of the program's
// streams (platform/stream_writer.h) and never waited for; what it could not write is told in
// the loss report. In a child made by fork(), loggers start a writer of their own with the
// child's first entry; what the parent had queued is left to the parent, and so are the pipes it
// holds. The drain at exit is a part of the library's exit work (platform/exit_work.h). An entry
// logged once the writers have ended at exit is written by its caller, all such entries sharing
// one wait for the log file (none once the exit work ran before the interpreter ended).
// Covered by tests/native/log/logger_test.cpp, tests/native/log/line_format_test.cpp and
// tests/python/test_log.py (a pipe read to its end, a slow reader, /dev/stdout); the fork case
// by tests/native/log/logger_test.cpp and tests/python/test_context.py.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fs/file_system.h"
#include "log/log_config.h"

namespace zolk::log {

// One accepted message. The quoted form, the timestamp text and the fields are made on the
// writer thread from these values, which keeps the caller's share of the work small.
struct LogEntry {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string target;
  std::string message;  // as given; quoted when written
};

// "1000.042Z": whole seconds since the epoch, milliseconds; a time before the epoch gives 0.000Z.
std::string format_timestamp(std::chrono::system_clock::time_point time);
// The message between double quotes with backslash escapes (see debug_quote in core/error.h).
std::string quote_message(std::string_view message);
// The line forms. Entries carry the fields timestamp, level, target, event (= target) and
// message (quoted), so a JSON line has the members event, level, message, target, timestamp.
std::string text_line(const LogEntry& entry);
std::string json_line(const LogEntry& entry);
// The same, appended to `out` (the writer's batch text); `scratch` is reused working space.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);
void append_text_line(std::string& out, const LogEntry& entry);
void append_json_line(std::string& out, const LogEntry& entry, std::string& scratch);

class Logger {
 public:
  // Starts the writer thread at once.
  Logger(const LogConfig& config, fs::FileSystem fs);

  // Drops the message below the threshold or when the target's sampling says so, otherwise
  // queues it; never fails.
  Status log_message(LogLevel level, std::string_view target, std::string_view message) const;

  class Writer;

 private:
  std::shared_ptr<Writer> writer_;
  LogLevel level_;
  float sampling_default_;
};

}  // namespace zolk::log
