// The pipes held open for the log writers (held_pipes.h): the process's table of them, its fork
// handlers, and one append: the held descriptor checked (or one opened), the line the pipe took
// in part finished, then the text.
#include "fs/held_pipes.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "fs/append_internal.h"
#include "platform/fd_io.h"
#include "platform/made_once.h"
#include "platform/runtime/at_fork.h"

namespace zolk::fs::held_pipes {
namespace {

using namespace append_internal;
using waiting_io::FileId;

// The status flags of a descriptor opened here; one without them is no longer ours.
constexpr int kHeldFlags = O_WRONLY | O_APPEND | O_NONBLOCK;
constexpr int kCheckedFlags = O_ACCMODE | O_APPEND | O_NONBLOCK;

// One append at a time at a pipe, in any thread, each for as long as it may wait (its
// deadline). A flag under a lock, not a timed mutex: ThreadSanitizer does not see a timed
// mutex taken against the steady clock (pthread_mutex_clocklock), and reports its release.
class Turn {
 public:
  bool take_by(waiting_io::Deadline deadline) {
    std::unique_lock lock(mu_);
    if (!given_back_.wait_until(lock, deadline, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void take() {
    std::unique_lock lock(mu_);
    given_back_.wait(lock, [this] { return !taken_; });
    taken_ = true;
  }
  bool take_now() {
    std::lock_guard lock(mu_);
    if (taken_) return false;
    taken_ = true;
    return true;
  }
  void give_back() {
    {
      std::lock_guard lock(mu_);
      taken_ = false;
    }
    given_back_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable given_back_;
  bool taken_ = false;
};

// Holds a Turn taken, until it goes.
class TurnHeld {
 public:
  explicit TurnHeld(Turn& turn) : turn_(turn) {}
  ~TurnHeld() { turn_.give_back(); }
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;

 private:
  Turn& turn_;
};

// One path's pipe.
//
// `turn` lets one append at a time at the pipe: a line longer than PIPE_BUF that the pipe took
// in part must be finished before anything else goes in, so the next append, of any writer,
// sends `cut` first. A path's descriptor is opened and closed, and `fd` changed, under the
// table's lock as well as `turn` (the order is turn, then the table's lock), so that a fork,
// which holds the table's lock, finds every descriptor of the process listed and none half
// opened.
struct Pipe {
  Turn turn;
  int fd = -1;
  FileId identity;              // of the pipe `fd` is open on, which `cut` belongs to
  std::filesystem::path named;  // the path `cut` was appended to
  std::string cut;              // the rest of a line the pipe took in part
  std::optional<Error> cut_by;  // the failure that cut it, while `cut` is not empty
};

struct Table {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Pipe>> pipes;  // by the path's bytes
  std::unordered_map<std::string, size_t> claims;                // live claims by the path's bytes
};

Table& table();

// Whether the held descriptor is still the one opened here: the program may have closed it and
// got its number again for a file of its own.
bool still_ours(const Pipe& pipe) {
  struct stat st;
  if (::fstat(pipe.fd, &st) != 0 || waiting_io::file_id(st) != pipe.identity) return false;
  const int flags = ::fcntl(pipe.fd, F_GETFL);
  return flags != -1 && (flags & kCheckedFlags) == kHeldFlags;
}

// Made on first use or as the library loads, whichever comes first (platform/made_once.h).
// Replaced only in a forked child, which has one thread.
std::atomic<Table*> g_table{nullptr};

void lock_for_fork() { table().mu.lock(); }
void unlock_after_fork() { table().mu.unlock(); }

// In the child: the parent's descriptors are closed and its pipes forgotten, with the lines it
// left cut short, which are the parent's to finish. A number the program took over before the
// fork is its own, and stays open. The claims stay: the writers that made them are in the child
// too. A `turn` may be held by a parent's thread that does not exist here: the old table is let
// go (its lock, which this thread took for the fork, given back) and never touched again.
void forget_after_fork() {
  Table& old = table();
  for (auto& [path, pipe] : old.pipes)
    if (pipe->fd >= 0 && still_ours(*pipe)) ::close(pipe->fd);
  auto* fresh = new Table();
  fresh->claims = old.claims;
  g_table.store(fresh);
  old.mu.unlock();
}

void on_made() { platform::runtime::at_fork(&lock_for_fork, &unlock_after_fork, &forget_after_fork); }

Table& table() { return platform::made_once(g_table, &on_made); }

[[maybe_unused]] Table& g_made_at_load = table();

// The path's pipe: made when `make`, otherwise only one held for it before.
std::shared_ptr<Pipe> pipe_for(const std::filesystem::path& path, bool make) {
  Table& held = table();
  std::lock_guard hold(held.mu);
  auto found = held.pipes.find(path.native());
  if (found != held.pipes.end()) return found->second;
  if (!make) return nullptr;
  auto made = held.pipes.emplace(path.native(), std::make_shared<Pipe>()).first->second;
  made->named = path;
  return made;
}

// Closes the held descriptor if it is still ours, and forgets it either way.
void let_go(Pipe& pipe) {
  std::lock_guard hold(table().mu);
  if (still_ours(pipe)) ::close(pipe.fd);
  pipe.fd = -1;
}

// The line the pipe took in part can no longer be finished: it is told lost, with the failure
// that cut it.
void lose_cut(Pipe& pipe, FileSystem::LinesAppended& done) {
  if (pipe.cut.empty()) return;
  done.earlier_cut_lost = std::move(pipe.cut_by);
  pipe.cut.clear();
  pipe.cut_by.reset();
}

enum class Opened { Pipe, NotAPipe, Failed };

// Opens the path without waiting for a reader (a FIFO nobody reads fails at once, ENXIO). No
// O_CREAT: the path named a FIFO a moment ago, and one removed since is not made again as a
// regular file to hold.
Opened open_held(Pipe& pipe, const std::filesystem::path& path, FileSystem::LinesAppended& done,
                 std::optional<Error>& failure) {
  std::lock_guard hold(table().mu);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return Opened::NotAPipe;
    failure = open_failure(path, errno);
    return Opened::Failed;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return Opened::NotAPipe;
  }
  if (waiting_io::file_id(st) != pipe.identity) lose_cut(pipe, done);  // that line's pipe is no longer named
  pipe.fd = fd;
  pipe.identity = waiting_io::file_id(st);
  return Opened::Pipe;
}

// Writes `text` in runs of whole lines of at most PIPE_BUF bytes, until `deadline`. A pipe takes
// such a write whole or not at all, so no other writer of the pipe, in this process or another,
// can land inside one of those lines; only a longer line, written alone, can be taken in part.
std::error_code write_whole_lines_by(int fd, FileId id, std::string_view text, waiting_io::Deadline deadline,
                                     size_t& kept) {
  kept = 0;
  while (kept < text.size()) {
    size_t went = 0;
    std::error_code ec =
        waiting_io::write_all_by(fd, id, text.substr(kept, platform::end_of_pipe_run(text, kept) - kept), deadline, went);
    kept += went;
    if (ec) return ec;
  }
  return {};
}

// Writes what is left of the line cut short, then `text`, until `deadline`. A pipe that took no
// more in time is kept, and when its share of `text` ends inside a line, the rest of that line
// becomes `cut`; any other failure (its reader gone, its descriptor closed by the program) lets
// it go. The pipe is locked as a file is, for zolk appenders in other processes.
Status write_held(Pipe& pipe, const std::filesystem::path& path, std::string_view text, waiting_io::Deadline deadline,
                  std::chrono::milliseconds limit, FileSystem::LinesAppended& done) {
  const LockWait lock = lock_for_append(pipe.fd, pipe.identity, deadline);
  if (lock == LockWait::Lost) {
    let_go(pipe);
    lose_cut(pipe, done);
  }
  if (!may_append(lock)) return lock_failure(lock, path, limit);
  size_t cut_went = 0;
  std::error_code ec = waiting_io::write_all_by(pipe.fd, pipe.identity, pipe.cut, deadline, cut_went);
  if (!ec) ec = write_whole_lines_by(pipe.fd, pipe.identity, text, deadline, done.kept);
  if (lock == LockWait::Locked && !waiting_io::lost(ec)) unlock_after_append(pipe.fd);
  pipe.cut.erase(0, cut_went);
  if (pipe.cut.empty()) pipe.cut_by.reset();
  if (!ec) return {};

  Error failure = write_failure(path, ec, limit);
  if (!waiting_io::timed_out(ec) && !waiting_io::interrupted(ec)) {
    let_go(pipe);
    lose_cut(pipe, done);
    return failure;
  }
  if (pipe.cut.empty() && done.kept > 0 && text[done.kept - 1] != '\n') {
    const size_t end = text.find('\n', done.kept);
    pipe.cut = text.substr(done.kept, end == std::string_view::npos ? end : end + 1 - done.kept);
    pipe.cut_by = failure;
    done.last_cut = true;
  }
  return failure;
}

}  // namespace

std::optional<Status> append(const std::filesystem::path& path, std::string_view text, waiting_io::Deadline deadline,
                             std::chrono::milliseconds limit, FileSystem::LinesAppended& done) {
  struct stat named;
  const bool names_pipe = ::stat(path.c_str(), &named) == 0 && S_ISFIFO(named.st_mode);
  std::shared_ptr<Pipe> pipe = pipe_for(path, names_pipe);
  if (!pipe) return std::nullopt;  // a file of another kind, never held
  if (!names_pipe) {
    // A pipe held for a path that now names another kind of file is let go, when no other
    // append is at it; otherwise by a later append.
    if (!pipe->turn.take_now()) return std::nullopt;
  } else if (!pipe->turn.take_by(deadline)) {
    return Status(lock_failure(LockWait::TimedOut, path, limit));
  }
  TurnHeld turn(pipe->turn);
  if (pipe->fd >= 0 && !(names_pipe && waiting_io::file_id(named) == pipe->identity && still_ours(*pipe))) let_go(*pipe);
  if (!names_pipe) {
    lose_cut(*pipe, done);
    return std::nullopt;
  }
  if (pipe->fd < 0) {
    std::optional<Error> failure;
    Opened opened = open_held(*pipe, path, done, failure);
    if (opened == Opened::Failed) return Status(std::move(*failure));
    if (opened == Opened::NotAPipe) return std::nullopt;
  }
  return write_held(*pipe, path, text, deadline, limit, done);
}

namespace {

using CutLines = std::vector<std::pair<std::filesystem::path, Error>>;

// Takes out the pipe's line cut short, with the path it was appended to. Called with its turn.
void take_cut(Pipe& pipe, CutLines& cut) {
  if (pipe.cut.empty()) return;
  cut.emplace_back(pipe.named, std::move(*pipe.cut_by));
  pipe.cut.clear();
  pipe.cut_by.reset();
}

// Closes the pipe of a path that no claim names any more and takes it out of the table, once an
// append still at it has ended; one claimed again meanwhile stays, with its line cut short.
void close_unclaimed(const std::string& path, const std::shared_ptr<Pipe>& pipe, CutLines& cut) {
  pipe->turn.take();  // an append at the pipe ends by its deadline
  TurnHeld turn(pipe->turn);
  Table& held = table();
  std::lock_guard hold(held.mu);
  if (held.claims.contains(path)) return;
  if (pipe->fd >= 0 && still_ours(*pipe)) ::close(pipe->fd);
  pipe->fd = -1;
  if (auto found = held.pipes.find(path); found != held.pipes.end() && found->second == pipe) held.pipes.erase(found);
  take_cut(*pipe, cut);
}

}  // namespace

CutLines take_cut_lines() {
  std::vector<std::shared_ptr<Pipe>> pipes;
  {
    Table& held = table();
    std::lock_guard hold(held.mu);
    for (const auto& [path, pipe] : held.pipes) pipes.push_back(pipe);
  }
  CutLines cut;
  for (const auto& pipe : pipes) {
    pipe->turn.take();  // an append at the pipe ends by its deadline
    TurnHeld turn(pipe->turn);
    take_cut(*pipe, cut);
  }
  return cut;
}

void claim(const std::filesystem::path& path) {
  Table& held = table();
  std::lock_guard hold(held.mu);
  ++held.claims[path.native()];
}

CutLines release(const std::filesystem::path& path) {
  std::shared_ptr<Pipe> unclaimed;
  {
    Table& held = table();
    std::lock_guard hold(held.mu);
    auto claimed = held.claims.find(path.native());
    if (claimed == held.claims.end()) return {};
    if (--claimed->second > 0) return {};
    held.claims.erase(claimed);
    auto found = held.pipes.find(path.native());
    if (found == held.pipes.end()) return {};
    unclaimed = found->second;
  }
  CutLines cut;
  close_unclaimed(path.native(), unclaimed, cut);
  return cut;
}

}  // namespace zolk::fs::held_pipes
