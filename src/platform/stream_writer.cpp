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
#include "platform/runtime/interrupt.h"

namespace zolk::platform::stream_writer {
namespace {

// Bits 0-2: descriptors 0-2 open as the library was loaded; -1 until first asked.
std::atomic<int> g_open_at_load{-1};

int look_at_standard_streams() {
  int open = 0;
  for (int fd = 0; fd <= 2; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) open |= 1 << fd;
  int unknown = -1;
  return g_open_at_load.compare_exchange_strong(unknown, open) ? open : unknown;
}

struct Item {
  uint64_t ticket;
  std::string text;
  Done done;
};

void tell(const Done& done, std::string_view text, const Outcome& outcome) {
  if (done) done(text, outcome);
}

// A write the program's descriptor makes: ordinary, waiting as the descriptor does. One the
// program made non-blocking is waited for here, on this thread alone. All signals are blocked
// in the writer's thread, so the SIGPIPE a reader gone raises is taken again at once.
ssize_t write_waiting_as_it_does(int fd, std::string_view data, bool socket) {
  for (;;) {
    const ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : write_once(fd, data);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, -1);
  }
}

// Writes `data` whole, continuing after a short write; `written` counts what went.
std::error_code write_whole(int fd, std::string_view data, bool socket, size_t& written) {
  while (written < data.size()) {
    const ssize_t n = write_waiting_as_it_does(fd, data.substr(written), socket);
    if (n < 0) return errno_code(errno);
    written += size_t(n);
  }
  return {};
}

// A pipe gets runs of whole lines of at most PIPE_BUF bytes, each in one write it takes whole;
// a terminal, a file or a socket the text in one write, as a print is made. A pipe's text is
// given up between runs once `closed` (the exit's drain has ended): the rest is Dropped.
// `progress` follows what has gone and the write under way, for the exit to count the rest.
struct Progress {
  std::atomic<size_t> written{0};
  std::atomic<size_t> write_end{0};
};

Outcome write_text(int fd, std::string_view text, const std::atomic<bool>& closed, Progress& progress) {
  Outcome outcome;
  struct stat st;
  std::error_code ec;
  if (::fstat(fd, &st) != 0) {
    ec = errno_code(errno);
  } else if (S_ISFIFO(st.st_mode)) {
    while (!ec && outcome.written < text.size()) {
      if (closed.load()) {
        outcome.fate = Fate::Dropped;
        return outcome;
      }
      const size_t end = end_of_pipe_run(text, outcome.written);
      progress.write_end = end;
      size_t went = 0;
      ec = write_whole(fd, text.substr(outcome.written, end - outcome.written), false, went);
      outcome.written += went;
      progress.written = outcome.written;
    }
  } else {
    progress.write_end = text.size();
    ec = write_whole(fd, text, S_ISSOCK(st.st_mode), outcome.written);
    progress.written = outcome.written;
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

  uint64_t hand_over(std::string&& text, Done&& done) {
    std::unique_lock lock(mu_);
    std::optional<Fate> refused;
    if (closed_) refused = Fate::Dropped;
    else if (!queue_.empty() && queued_bytes_ + text.size() > kMostQueuedBytes) refused = Fate::NoRoom;
    else if (!started_ && !start()) refused = Fate::NoRoom;  // no thread to be had: no room either
    if (refused) {
      lock.unlock();
      tell(done, text, Outcome{*refused, 0, {}});
      return 0;
    }
    const uint64_t ticket = next_ticket_++;
    queued_bytes_ += text.size();
    queue_.push_back(Item{ticket, std::move(text), std::move(done)});
    work_.notify_one();
    return ticket;
  }

  bool withdraw(uint64_t ticket) {
    std::lock_guard lock(mu_);
    auto found = std::find_if(queue_.begin(), queue_.end(), [&](const Item& i) { return i.ticket == ticket; });
    if (found == queue_.end()) return false;
    queued_bytes_ -= found->text.size();
    queue_.erase(found);
    if (idle()) idle_.notify_all();
    return true;
  }

  // A closed writer has nothing left to write: what it was in has been told already.
  bool drain_until(Deadline deadline) {
    std::unique_lock lock(mu_);
    return idle_.wait_until(lock, deadline, [this] { return idle() || closed_; });
  }

  // The text being written is told now too, InDoubt, and not again when its write returns: its
  // write may still finish, should the reader wake before the process ends.
  void close() {
    std::optional<Item> being_written;
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(queue_);
      queued_bytes_ = 0;
      if (current_ && !current_told_) {
        being_written = Item{current_->ticket, current_->text, current_->done};
        current_told_ = true;
      }
    }
    if (being_written)
      tell(being_written->done, being_written->text,
           Outcome{Fate::InDoubt, progress_.written.load(), {}, progress_.write_end.load()});
    for (const Item& item : dropped) tell(item.done, item.text, Outcome{Fate::Dropped, 0, {}});
  }

  // Around fork(): the queue's lock is held across it. In the child the parent's thread does not
  // exist: what it was writing and what was queued are the parent's, dropped untold, and the
  // child's first text starts a thread of its own, also when the parent had closed the writer in
  // its exit. The lock, taken by this thread, is given back.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }
  void forget_after_fork() {
    // Placement news: the parent's thread may have been waiting on these.
    new (&work_) std::condition_variable();
    new (&idle_) std::condition_variable();
    std::deque<Item>().swap(queue_);
    queued_bytes_ = 0;
    current_ = nullptr;
    writing_ = started_ = false;
    closed_ = false;  // the parent's exit is not the child's
    mu_.unlock();
  }

 private:
  bool idle() const { return queue_.empty() && !writing_; }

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
      writing_ = true;
      current_ = &item;
      current_told_ = false;
      progress_.written = progress_.write_end = 0;
      lock.unlock();
      const Outcome outcome = write_text(stream_, item.text, closed_, progress_);
      lock.lock();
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
  std::deque<Item> queue_;
  size_t queued_bytes_ = 0;
  uint64_t next_ticket_ = 1;
  bool writing_ = false;  // the thread is writing a text taken from the queue, until told
  const Item* current_ = nullptr;  // that text, while it is being written
  bool current_told_ = false;      // close() told its fate
  Progress progress_;              // of that text
  bool started_ = false;  // a thread runs in this process
  std::atomic<bool> closed_{false};  // set under mu_; read by the thread between a pipe's runs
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
void forget_after_fork() {
  for (Writer& w : g_writers.load()->of) w.forget_after_fork();
}

void on_made() { ::pthread_atfork(&lock_for_fork, &unlock_after_fork, &forget_after_fork); }

Writers& writers() { return made_once(g_writers, &on_made); }

Writer& writer(int stream) { return writers().of[stream]; }

void finish_at_exit() { (void)finish_by(std::chrono::steady_clock::now() + kExitDrain); }

// As the library loads: whether the streams are open is asked then, before the program has
// closed or reused any of them, and the writer made before any thread of the program forks.
[[maybe_unused]] const bool g_made_at_load =
    (look_at_standard_streams(), exit_work::set(exit_work::Part::Streams, &finish_at_exit), &writers() != nullptr);

// The wait of write_and_wait: told by the writer's thread.
struct Awaited {
  std::mutex mu;
  std::condition_variable told;
  std::optional<Outcome> outcome;
};

}  // namespace

bool open_at_load(int stream) {
  int open = g_open_at_load.load();
  if (open < 0) open = look_at_standard_streams();
  return stream >= 0 && stream <= 2 && (open & (1 << stream));
}

uint64_t hand_over(int stream, std::string text, Done done) {
  if (!open_at_load(stream)) {
    tell(done, text, Outcome{Fate::ClosedAtLoad, 0, {}});
    return 0;
  }
  return writer(stream).hand_over(std::move(text), std::move(done));
}

Outcome write_and_wait(int stream, std::string text, Deadline deadline) {
  auto awaited = std::make_shared<Awaited>();
  const uint64_t ticket = hand_over(stream, std::move(text), [awaited](std::string_view, const Outcome& outcome) {
    std::lock_guard lock(awaited->mu);
    awaited->outcome = outcome;
    awaited->told.notify_all();
  });
  std::optional<Fate> given_up;
  {
    std::unique_lock lock(awaited->mu);
    while (!awaited->outcome && !given_up) {
      if (runtime::interrupted()) given_up = Fate::Interrupted;
      else if (std::chrono::steady_clock::now() >= deadline) given_up = Fate::TimedOut;
      else awaited->told.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + runtime::kInterruptCheckPeriod));
    }
    if (awaited->outcome) return *awaited->outcome;
  }
  if (ticket != 0 && !writer(stream).withdraw(ticket)) {  // begun: it may have ended since
    std::lock_guard lock(awaited->mu);
    if (awaited->outcome) return *awaited->outcome;
  }
  return Outcome{*given_up, 0, {}};
}

bool finish_by(Deadline deadline) {
  bool all = true;
  for (Writer& w : writers().of) {
    if (w.drain_until(deadline)) continue;
    w.close();
    all = false;
  }
  return all;
}

void close() {
  for (Writer& w : writers().of) w.close();
}

}  // namespace zolk::platform::stream_writer
