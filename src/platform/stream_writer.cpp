// The writers of the program's standard streams (stream_writer.h): for each stream a queue and
// a thread, and the fork handlers that give a child writers of its own.
//
// The writers are made on first use or as the library loads, whichever comes first, and never
// destroyed (made_once.h): a logger made by a static object before `main` hands lines over, and
// texts are handed over from exit handlers after every static object is gone. Their threads are
// detached and never joined: one may stay in a write to a terminal nobody reads for as long as
// the process lives, and nothing waits for it past a bound.
#include "platform/stream_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "core/os_error.h"
#include "platform/exit_work.h"
#include "platform/fd_io.h"
#include "platform/made_once.h"
#include "platform/runtime/at_fork.h"
#include "platform/runtime/interrupt.h"

namespace zolk::platform::stream_writer {
namespace {

// How often a late text's caller looks at what the stream has spent of its late budget, and a
// wait for room at how long it may go on.
constexpr auto kLateLookPeriod = std::chrono::milliseconds(5);
constexpr auto kRoomLookPeriod = std::chrono::milliseconds(10);

// Bits 0-2: descriptors 0-2 open as the library was loaded; -1 until first asked.
std::atomic<int> g_open_at_load{-1};

int look_at_standard_streams() {
  int open = 0;
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) open |= 1 << fd;
  int unknown = -1;
  return g_open_at_load.compare_exchange_strong(unknown, open) ? open : unknown;
}

std::optional<StreamId> stream_id(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return StreamId{st.st_dev, st.st_ino};
}

struct Item {
  uint64_t ticket;
  std::string text;
  Done done;
  StreamId made_for;
};

void tell(const Done& done, std::string_view text, const Outcome& outcome) {
  if (done) done(text, outcome);
}

// Follows what of a text has gone and the write under way, for the exit to count the rest; set
// `given_up` to have a text in runs stop after the run under way. The end of a write is stored
// before `given_up` is looked at, and the one who gives up stores `given_up` before reading the
// end (sequentially consistent, both): a run is either not written or within what was read.
// `took_at` is when the stream last took bytes of the text, or when the text was begun: a
// stream that has taken nothing for kStalledAfter since is stalled.
struct Progress {
  std::atomic<size_t> written{0};
  std::atomic<size_t> write_end{0};
  std::atomic<bool> given_up{false};
  std::atomic<std::chrono::steady_clock::rep> took_at{0};
  void took_some() { took_at = std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::chrono::steady_clock::time_point last_took() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(took_at.load()));
  }
};

// How a stream takes a text: a pipe or FIFO in runs of whole lines of at most PIPE_BUF bytes,
// which it takes whole; a stream socket in runs small enough that its room, once it polls
// writable, takes each in one piece (a blocking send takes a larger one piece by piece as room
// frees, and another writer's send lands between); anything else (a terminal, a file) in runs
// of whole lines of at most kLongestWrite, each in one write as a print is made, which a terminal
// makes under its write lock. A text is never one write of any size: the stream's progress is
// known only as a write returns, and a terminal read steadily but slowly would seem to have
// taken nothing for as long as a write of megabytes lasts.
constexpr size_t kLongestWrite = 64 * 1024;
struct Shape {
  enum Kind { Writes, Sends } kind = Writes;  // Sends: one send each, only once it has room
  size_t run = kLongestWrite;  // the most bytes of a run
};

Shape shape_of(int fd, const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return {Shape::Writes, PIPE_BUF};
  int type = 0, room = 0;
  socklen_t len = sizeof type;
  if (!S_ISSOCK(st.st_mode) || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
    return {};
  len = sizeof room;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, &len) != 0) room = 0;
  // A Unix socket that polls writable has three quarters of its buffer free: a quarter fits,
  // the kernel's own overhead per piece included. TCP is looked at before each send.
  return {Shape::Sends, std::clamp<size_t>(size_t(room) / 4, 512, PIPE_BUF)};
}

// Whether a stream socket has room for a run of `bytes` in its send buffer now. A send puts a run
// into the piece the socket is filling and at most one new piece, which the kernel makes only
// while what it holds is under the buffer's size: held plus the run under it, the send takes the
// run whole. A TCP socket polls writable with a third of its buffer free, which may be less than
// a run. A socket that cannot tell has room; a run longer than half the buffer (one long line)
// is sent once it is half empty.
bool socket_has_room_for(int fd, size_t bytes) {
  uint32_t mem[SK_MEMINFO_VARS];
  socklen_t len = sizeof mem;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 || len < sizeof mem) return true;
  const size_t held = std::max(mem[SK_MEMINFO_WMEM_ALLOC], mem[SK_MEMINFO_WMEM_QUEUED]);
  return held + std::min<size_t>(bytes, mem[SK_MEMINFO_SNDBUF] / 2) < mem[SK_MEMINFO_SNDBUF];
}

// One write to the program's number `fd` as the program's own would be made, or for a stream
// socket one send that takes the run whole or nothing when there is room for it (MSG_DONTWAIT:
// it never waits, so no other writer lands inside). A descriptor the program made non-blocking,
// and a socket with no room, are waited for here, on this thread alone. Before each write the
// number is looked at: a text goes to the stream it was made for (`made_for`) or nowhere. The
// look and the write are two steps, and a file the program puts on the number between them, in
// that very moment, gets the write; holding a descriptor of our own across it would put one in
// the program's table, where its own use (closing what it did not open, dup, its descriptor
// limit) takes it or mistakes it for its own. All signals are blocked in the writer's thread,
// so the SIGPIPE a reader gone raises is taken again at once. -1 with errno, EBADF when the
// number is no longer open on `made_for`.
ssize_t write_as_the_program_would(int fd, StreamId made_for, std::string_view data, Shape::Kind kind) {
  for (;;) {
    if (stream_id(fd) != made_for) {
      errno = EBADF;
      return -1;
    }
    if (kind == Shape::Sends && !socket_has_room_for(fd, data.size())) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      // Writable, but without room for the run yet: what TCP frees comes as its peer acknowledges.
      if (!socket_has_room_for(fd, data.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const ssize_t n = kind == Shape::Sends ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                                : write_once(fd, data);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, -1);
  }
}

// Writes `data` whole, continuing after a short write; `written` counts what went.
std::error_code write_whole(int fd, StreamId made_for, std::string_view data, Shape::Kind kind, Progress& progress,
                            size_t& written) {
  for (size_t went = 0; went < data.size();) {
    const ssize_t n = write_as_the_program_would(fd, made_for, data.substr(went), kind);
    if (n < 0) return errno_code(errno);
    went += size_t(n);
    written += size_t(n);
    progress.took_some();
  }
  return {};
}

// Writes `text` to standard stream `fd` in its shape's runs, given up between runs once
// `progress.given_up` is set (the exit's drain has ended, or its waiting caller gave up): the
// rest is Dropped.
Outcome write_text(int fd, StreamId made_for, std::string_view text, Progress& progress) {
  Outcome outcome;
  struct stat st;
  std::error_code ec;
  if (::fstat(fd, &st) != 0) {
    ec = errno_code(errno);
  } else {
    const Shape shape = shape_of(fd, st);
    while (!ec && outcome.written < text.size()) {
      const size_t end = end_of_pipe_run(text, outcome.written, shape.run);
      progress.write_end = end;
      if (progress.given_up.load()) {
        outcome.fate = Fate::Dropped;
        return outcome;
      }
      ec = write_whole(fd, made_for, text.substr(outcome.written, end - outcome.written), shape.kind, progress,
                       outcome.written);
      progress.written = outcome.written;
    }
  }
  if (ec) {
    outcome.fate = Fate::Failed;
    outcome.error = ec;
  }
  return outcome;
}

// One stream's writer: its queue and its thread. Each stream has its own, so that standard
// output stalled (a pipe nobody reads) never holds the reports on standard error.
class Writer {
 public:
  explicit Writer(int stream) : stream_(stream) {}

  uint64_t hand_over(std::optional<StreamId> made_for, std::string&& text, Done&& done, const RoomBy& room_by = {}) {
    std::unique_lock lock(mu_);
    std::optional<Outcome> refused;
    if (!made_for) refused = Outcome{Fate::Failed, 0, errno_code(EBADF)};  // closed by the program then
    else if (!wait_for_room(lock, text.size(), room_by)) refused = Outcome{closed_ ? Fate::Dropped : Fate::NoRoom, 0, {}};
    else if (!started_ && !start()) refused = Outcome{Fate::NoRoom, 0, {}};  // no thread to be had: no room either
    if (refused) {
      lock.unlock();
      tell(done, text, *refused);
      return 0;
    }
    const uint64_t ticket = next_ticket_++;
    queued_bytes_ += text.size();
    queue_.push_back(Item{ticket, std::move(text), std::move(done), *made_for});
    work_.notify_one();
    return ticket;
  }

  bool withdraw(uint64_t ticket) {
    std::lock_guard lock(mu_);
    auto found = find_queued(ticket);
    if (found == queue_.end()) return false;
    queued_bytes_ -= found->text.size();
    queue_.erase(found);
    if (idle()) idle_.notify_all();
    return true;
  }

  // Tells the fate of text `ticket` now, on this thread, unless it was told: one still queued is
  // Dropped, one being written InDoubt with what of it went, its runs ending with the one under
  // way.
  void take_back(uint64_t ticket) {
    std::optional<Item> item;
    Outcome outcome{Fate::Dropped, 0, {}};
    {
      std::lock_guard lock(mu_);
      if (auto found = find_queued(ticket); found != queue_.end()) {
        item = std::move(*found);
        queued_bytes_ -= item->text.size();
        queue_.erase(found);
        if (idle()) idle_.notify_all();
      } else if (current_ && current_->ticket == ticket && !current_told_) {
        item = being_written_given_up(outcome);
      }
    }
    if (item) tell(item->done, item->text, outcome);
  }

  // A closed writer has nothing left to write: what it was in has been told already.
  bool drain_until(Deadline deadline) {
    std::unique_lock lock(mu_);
    return idle_.wait_until(lock, deadline, [this] { return idle() || closed_; });
  }

  // After the exit's drain nobody waits for this writer but the callers who hand texts over:
  // each waits for its own, while the stream has held the thread in writes for less than
  // kLateWait since the drain, all of the late texts together. What the stream holds is the
  // bound, not the callers' waits nor the thread's turn on a busy machine: a stream that keeps
  // up spends next to none of it, however many texts come, and a thread slow to begin a text
  // (a loss report on standard error) spends none; one that stalls spends it, and then the
  // texts it has not begun at once are taken back.
  void mark_late() {
    std::lock_guard lock(mu_);
    if (!late_) late_since_ = std::chrono::steady_clock::now();
    late_ = true;
  }
  bool late() {
    std::lock_guard lock(mu_);
    return late_;
  }
  bool late_wait_over() {
    std::lock_guard lock(mu_);
    auto spent = late_held_;
    if (current_) spent += std::chrono::steady_clock::now() - std::max(writing_since_, late_since_);
    return spent >= kLateWait;
  }

  // The text being written is told now too, InDoubt, and not again when its write returns: its
  // write may still finish, should the reader wake before the process ends.
  void close() {
    std::optional<Item> being_written;
    Outcome outcome;
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = late_ = true;
      dropped.swap(queue_);
      queued_bytes_ = 0;
      if (current_ && !current_told_) being_written = being_written_given_up(outcome);
    }
    room_.notify_all();
    if (being_written) tell(being_written->done, being_written->text, outcome);
    for (const Item& item : dropped) tell(item.done, item.text, Outcome{Fate::Dropped, 0, {}});
  }

  // Around fork(): the queue's lock is held across it. In the child the parent's thread does not
  // exist: what it was writing and what was queued are the parent's, dropped untold, and the
  // child's first text starts a thread of its own, also when the parent had closed the writer in
  // its exit; a child forked after its parent's drain waits for its texts as its parent did,
  // within a bound of its own. The lock, taken by this thread, is given back.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }
  void forget_after_fork() {
    // Placement news: the parent's thread may have been waiting on these.
    new (&work_) std::condition_variable();
    new (&idle_) std::condition_variable();
    new (&room_) std::condition_variable();
    std::deque<Item>().swap(queue_);
    queued_bytes_ = 0;
    current_ = nullptr;
    writing_ = started_ = false;
    closed_ = false;  // the parent's exit is not the child's
    late_held_ = {};
    mu_.unlock();
  }

 private:
  bool idle() const { return queue_.empty() && !writing_; }

  // Called with mu_ held: whether the queue has room for `bytes` (alone, any size is taken),
  // having waited, when `room_by` is given, while the stream takes what it holds. A stream that
  // has taken nothing for kStalledAfter in the write under way is stalled (a terminal or pipe
  // nobody reads), and the wait ends; a thread waiting for its turn on a busy machine is not.
  bool wait_for_room(std::unique_lock<std::mutex>& lock, size_t bytes, const RoomBy& room_by) {
    for (;;) {
      if (closed_) return false;
      if (queue_.empty() || queued_bytes_ + bytes <= kMostQueuedBytes) return true;
      if (!room_by) return false;
      const auto now = std::chrono::steady_clock::now();
      const Deadline limit = room_by();
      const Deadline stalled_at = writing_ ? progress_.last_took() + kStalledAfter : Deadline::max();
      if (now >= limit || now >= stalled_at) return false;
      room_.wait_until(lock, std::min({limit, stalled_at, now + kRoomLookPeriod}));
    }
  }

  std::deque<Item>::iterator find_queued(uint64_t ticket) {
    return std::find_if(queue_.begin(), queue_.end(), [&](const Item& i) { return i.ticket == ticket; });
  }

  // Called with mu_ held, for the text being written: marks its fate told, has its runs stop
  // after the one under way, and gives a copy to tell, with its outcome: InDoubt.
  Item being_written_given_up(Outcome& outcome) {
    current_told_ = true;
    progress_.given_up = true;
    outcome = Outcome{Fate::InDoubt, progress_.written.load(), {}, progress_.write_end.load()};
    return Item{current_->ticket, current_->text, current_->done, current_->made_for};
  }

  // Called with mu_ held. The thread is made with every signal blocked, so that none of the
  // program's signals is ever delivered to it, nor a write of it cut short by one.
  bool start() {
    sigset_t all, old;
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
    }
    (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started_;
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return !queue_.empty(); });
      Item item = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= item.text.size();
      room_.notify_all();
      writing_ = true;
      writing_since_ = std::chrono::steady_clock::now();
      current_ = &item;
      current_told_ = false;
      // Until write_text narrows it to a run, all of the text may land.
      progress_.written = 0;
      progress_.write_end = item.text.size();
      progress_.given_up = closed_.load();
      progress_.took_some();
      lock.unlock();
      const Outcome outcome = write_text(stream_, item.made_for, item.text, progress_);
      lock.lock();
      if (late_) late_held_ += std::chrono::steady_clock::now() - std::max(writing_since_, late_since_);
      current_ = nullptr;
      const bool told = current_told_;
      lock.unlock();
      if (!told) tell(item.done, item.text, outcome);
      item = {};  // what `done` holds goes before the writer is seen idle
      lock.lock();
      writing_ = false;
      if (idle()) idle_.notify_all();
    }
  }

  const int stream_;
  std::mutex mu_;
  std::condition_variable work_;  // the thread waits for texts
  std::condition_variable idle_;  // the exit's drain waits for the last to be written
  std::condition_variable room_;  // a log's writer waits for room in the queue
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  uint64_t next_ticket_ = 1;
  bool writing_ = false;  // the thread is writing a text taken from the queue, until told
  std::chrono::steady_clock::time_point writing_since_;  // and since when
  const Item* current_ = nullptr;  // that text, while it is being written
  bool current_told_ = false;      // close() or take_back() told its fate
  Progress progress_;              // of that text
  bool started_ = false;  // a thread runs in this process
  std::atomic<bool> closed_{false};  // set under mu_
  bool late_ = false;     // the exit's drain has been: callers wait for their texts
  std::chrono::steady_clock::time_point late_since_;
  std::chrono::steady_clock::duration late_held_{};  // in writes since then, the one under way aside
};

struct Writers {
  Writer of[3] = {Writer(0), Writer(1), Writer(2)};
};
std::atomic<Writers*> g_writers{nullptr};

void lock_for_fork() {
  for (Writer& w : g_writers.load()->of) w.lock_for_fork();
}
void unlock_after_fork() {
  for (Writer& w : g_writers.load()->of) w.unlock_after_fork();
}
// The steady clock's count at the exit's drain deadline; 0 until first asked.
std::atomic<Deadline::rep> g_exit_drain_deadline{0};

void forget_after_fork() {
  for (Writer& w : g_writers.load()->of) w.forget_after_fork();
  g_exit_drain_deadline = 0;  // a child forked during its parent's exit drains its own by its own
}

void on_made() { runtime::at_fork(&lock_for_fork, &unlock_after_fork, &forget_after_fork); }

Writers& writers() { return made_once(g_writers, &on_made); }

Writer& writer(int stream) { return writers().of[stream]; }

void finish_at_exit() { (void)finish_by(exit_drain_deadline()); }

// As the library loads: whether the streams are open is asked then, before the program has
// closed or reused any of them, and the writer made before any thread of the program forks.
[[maybe_unused]] const bool g_made_at_load =
    (look_at_standard_streams(), exit_work::set(exit_work::Part::Streams, &finish_at_exit), &writers() != nullptr);

// The wait for a text's fate: told by the writer's thread, or by the caller's when refused.
struct Awaited {
  std::mutex mu;
  std::condition_variable told;
  std::optional<Outcome> outcome;
};

// Hands `text` to `w`, its fate told to `done` and to the Awaited returned; `ticket` as hand_over.
std::shared_ptr<Awaited> hand_over_awaited(Writer& w, std::optional<StreamId> made_for, std::string text, Done done,
                                           uint64_t& ticket) {
  auto awaited = std::make_shared<Awaited>();
  ticket = w.hand_over(made_for, std::move(text), [awaited, done = std::move(done)](std::string_view told, const Outcome& outcome) {
    tell(done, told, outcome);
    std::lock_guard lock(awaited->mu);
    awaited->outcome = outcome;
    awaited->told.notify_all();
  });
  return awaited;
}

// Waits until the fate is told, or `deadline`, or, when `interruptible`, the calling thread's
// interruption check, asked every kInterruptCheckPeriod. Nothing when it gave up: `why` says why.
std::optional<Outcome> wait_for(Awaited& awaited, Deadline deadline, bool interruptible, Fate& why) {
  std::unique_lock lock(awaited.mu);
  for (;;) {
    if (awaited.outcome) return awaited.outcome;
    const auto now = std::chrono::steady_clock::now();
    if (interruptible && runtime::interrupted()) why = Fate::Interrupted;
    else if (now >= deadline) why = Fate::TimedOut;
    else {
      awaited.told.wait_until(lock, interruptible ? std::min(deadline, now + runtime::kInterruptCheckPeriod) : deadline);
      continue;
    }
    return std::nullopt;
  }
}

}  // namespace

bool open_at_load(int stream) {
  int open = g_open_at_load.load();
  if (open < 0) open = look_at_standard_streams();
  return stream >= 0 && stream <= 2 && (open & (1 << stream));
}

std::optional<StreamId> stream_now(int stream) { return stream_id(stream); }

uint64_t hand_over(int stream, std::string text, Done done) {
  return hand_over(stream, stream_id(stream), std::move(text), std::move(done));
}

uint64_t hand_over(int stream, std::optional<StreamId> made_for, std::string text, Done done, const RoomBy& room_by) {
  if (!open_at_load(stream)) {
    tell(done, text, Outcome{Fate::ClosedAtLoad, 0, {}});
    return 0;
  }
  Writer& w = writer(stream);
  if (exit_work::waits_ended() || !w.late()) return w.hand_over(made_for, std::move(text), std::move(done), room_by);
  uint64_t ticket;
  auto awaited = hand_over_awaited(w, made_for, std::move(text), std::move(done), ticket);
  for (Fate why;;) {
    if (w.late_wait_over()) {
      w.take_back(ticket);
      break;
    }
    if (wait_for(*awaited, std::chrono::steady_clock::now() + kLateLookPeriod, false, why)) break;
  }
  return ticket;
}

Outcome write_and_wait(int stream, std::string text, Deadline deadline) {
  if (!open_at_load(stream)) return Outcome{Fate::ClosedAtLoad, 0, {}};
  Writer& w = writer(stream);
  uint64_t ticket;
  auto awaited = hand_over_awaited(w, stream_id(stream), std::move(text), {}, ticket);
  Fate given_up;
  if (std::optional<Outcome> outcome = wait_for(*awaited, deadline, true, given_up)) return *outcome;
  if (!w.withdraw(ticket)) {  // begun: it may have ended since
    std::lock_guard lock(awaited->mu);
    if (awaited->outcome) return *awaited->outcome;
  }
  return Outcome{given_up, 0, {}};
}

Deadline exit_drain_deadline() {
  Deadline::rep deadline = 0;
  const Deadline::rep fresh = (std::chrono::steady_clock::now() + kExitDrain).time_since_epoch().count();
  if (g_exit_drain_deadline.compare_exchange_strong(deadline, fresh)) deadline = fresh;
  return Deadline(Deadline::duration(deadline));
}

bool finish_by(Deadline deadline) {
  bool all = true;
  for (Writer& w : writers().of) {
    w.mark_late();
    if (w.drain_until(deadline)) continue;
    w.close();
    all = false;
  }
  return all;
}

}  // namespace zolk::platform::stream_writer
