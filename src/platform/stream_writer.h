// The one writer of the program's standard output and error: every line the library puts on
// descriptor 1 or 2 (its notes, the log writers' loss reports, a log or an append named
// /dev/stdout) is handed through a bounded queue to the stream's thread, one of the library's
// own, and only that thread writes them. The descriptors are the program's: they may be blocking
// and are not ours to change, and no look before a write bounds it (another writer takes the
// room a poll saw; a pseudo-terminal that polls writable still blocks the write). So that thread
// alone may block, in ordinary writes made as the program's own prints are: a pipe or FIFO gets
// runs of whole lines of at most PIPE_BUF bytes, which it takes whole; a stream socket runs of
// whole lines each sent in one piece once it has room for them; a terminal or a file runs of
// whole lines of at most 64 KiB, each in one write, which a terminal makes under its write lock.
// No other writer's output lands inside a line, and no caller, log writer or exit waits for the
// thread past its bound. Each stream has its own queue and thread: standard output stalled never
// holds standard error's reports.
//
// The thread keeps the promises a write made by the caller kept. A text goes to the file the
// descriptor was open on when it was made, or nowhere: the program may close the number and open
// a file of its own on it meanwhile, which is looked at before each write. The write goes
// through the number itself, so a file the program puts there in the very moment between that
// look and the write gets it; the library keeps no descriptor in the program's table, where the
// program's own use would meet it. And once the exit's drain has been, nobody else would wait
// for the thread before the process ends: the caller that hands a text over waits for it, within
// the stream's late bound, so that it is written or its fate told.
// Covered by tests/native/platform/stream_writer_test.cpp, and through its users by
// tests/native/log/ and tests/python/test_log.py, test_fs.py and test_stderr_note.py.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zolk::platform::stream_writer {

using Deadline = std::chrono::steady_clock::time_point;

// Whether standard stream `stream` (0, 1 or 2) was open as the library was loaded. One that was
// not (a program started with `2>&-`) is written nowhere: a file the program opens later takes
// that number and must never get the library's lines. Asked first before `main` (a logger made
// by a static object), it is asked then.
bool open_at_load(int stream);

// What a standard stream's descriptor is open on (device and inode), as a line made for it is
// made; nothing when it is closed. A caller that hands lines over some time after making them
// takes it as it makes them: they go to that stream or nowhere.
struct StreamId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const StreamId&) const = default;
};
std::optional<StreamId> stream_now(int stream);

// What became of a text handed over, and the bytes of it that went out.
enum class Fate {
  Written,       // all of it
  Failed,        // the write failed: `error` (EPIPE for a reader gone; EBADF for a descriptor the
                 // program closed, or put another file on, since the text was handed over)
  NoRoom,        // refused: the queue held kMostQueuedBytes
  ClosedAtLoad,  // refused: the stream was not open as the library was loaded
  Dropped,       // still queued when the exit's drain, or a late caller's wait, ended; or handed
                 // over after the drain gave up
  InDoubt,       // being written when the exit's drain, or a late caller's wait, ended: its write
                 // under way may still land
  TimedOut,      // write_and_wait only: the deadline came first
  Interrupted,   // write_and_wait only: the calling thread was told to give up
};
struct Outcome {
  Fate fate = Fate::Written;
  size_t written = 0;
  std::error_code error;
  size_t may_land_until = 0;  // InDoubt: bytes from `written` to here are in the write under way
};
// Told once what became of a text: on the writer's thread once it was written, or on the
// caller's when it was refused or dropped. It must not hand over to the writer itself.
using Done = std::function<void(std::string_view text, const Outcome& outcome)>;

// Hands `text` (whole lines, each ending in "\n") to the writer of standard stream `stream` (1
// or 2; 0 where the program made it writable) and returns at once: a ticket, or 0 when it was
// refused (NoRoom, ClosedAtLoad, Dropped; Failed with EBADF for a stream closed now), `done`
// having been told on this thread. The text is written to the stream it was made for (the
// descriptor as it is now, unless `made_for` is given), or to nothing: should the program close
// the number or put another file on it before the text's turn, the text is not written (Failed,
// EBADF). A text is refused for room only when others wait: alone, any size is taken. A writer
// thread of the library's own (a log's) gives `room_by`: it waits for room while the stream
// takes what the queue holds, as it would wait for a slow disk, until the time room_by gives
// (asked again every few milliseconds, so that the caller may shorten it from another thread),
// and is refused NoRoom only by a stream that has taken nothing for kStalledAfter (a terminal or
// pipe nobody reads), never by a busy machine that delays the stream's thread. Texts are written
// in the order they were handed over. Any thread; in a forked child, the child's own thread is
// started, and what the parent had queued is dropped unwritten and untold: it is the parent's.
//
// After the exit's drain (finish_by) it returns once `done` has been told: the text written, or
// taken back at the stream's late bound (Dropped when not begun; InDoubt when begun, its later
// runs not written). That bound is kLateWait of the stream holding its thread in writes after
// the drain, all late texts together (a stream that keeps up spends next to none of it, and a
// thread slow to begin a text on a busy machine spends none): once that is spent, a text the
// stream's thread has not begun at once is taken back. Once the process's waits have ended
// (exit_work::waits_ended) it returns at once.
inline constexpr size_t kMostQueuedBytes = size_t(1) << 20;
inline constexpr std::chrono::milliseconds kLateWait{200};
inline constexpr std::chrono::milliseconds kStalledAfter{1000};
using RoomBy = std::function<Deadline()>;
uint64_t hand_over(int stream, std::string text, Done done = {});
uint64_t hand_over(int stream, std::optional<StreamId> made_for, std::string text, Done done,
                   const RoomBy& room_by = {});

// Hands `text` over and waits until it has been written, or until `deadline` or the calling
// thread's interruption check (platform/runtime/interrupt.h), asked every
// kInterruptCheckPeriod; then a text not yet begun is taken back (TimedOut or Interrupted,
// nothing written), and one being written is left to the writer: told the same, its bytes not
// known (written 0), and they may still land.
Outcome write_and_wait(int stream, std::string text, Deadline deadline);

// How long the exit gives the writer to write what was handed over before it.
inline constexpr std::chrono::milliseconds kExitDrain{500};

// The exit's drain deadline: kExitDrain from the first call, the same for every later one, so
// that the log writers' last batches, waiting for room before the drain (room_by), and the drain
// itself share the one bound. A forked child's first call starts its own.
Deadline exit_drain_deadline();

// For the exit: waits until every text handed over has been written, or until `deadline`. A
// writer that has not written them all by then is closed: every text not yet begun is told
// Dropped, and so is every text handed over from then on (what the stream did not take in the
// exit's drain will not be taken); the text being written is told InDoubt now, with the bytes of
// it that went: the write it is in is left to the writer, which is never joined and may stay in
// it until the process ends (should the reader wake first, that write, at most PIPE_BUF bytes of
// a pipe's, lands after all), and a text in runs is given up after it. True when every writer
// had written all. From then on a text handed over is waited for by its caller (hand_over).
bool finish_by(Deadline deadline);

}  // namespace zolk::platform::stream_writer
