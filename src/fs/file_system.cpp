// The FileSystem record: construction, category resolution and the record's file operations.
#include "fs/file_system.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/os_error.h"
#include "fs/append_internal.h"
#include "fs/held_pipes.h"
#include "fs/waiting_io.h"
#include "platform/fd_io.h"
#include "platform/json.h"
#include "platform/runtime/interrupt.h"
#include "platform/stream_writer.h"
#include "platform/text.h"

namespace zolk::fs {
namespace {

constexpr std::array<std::string_view, 5> kCategories = {"logs", "cache", "tmp", "reports", "observability"};

bool is_category(std::string_view name) {
  for (std::string_view c : kCategories)
    if (c == name) return true;
  return false;
}

Error failed(std::string_view what, const std::error_code& ec) {
  return Error::other(std::string(what) + " failed: " + os_error_text(ec));
}

// A step given up on a pipe or device: at its deadline, naming the file, what it did not do and
// the limit; or when the calling thread was told to, which the lock's wait says the same way.
Error waiting_failure(std::string_view step, const std::filesystem::path& path, const std::error_code& ec,
                      std::string_view not_done, std::chrono::milliseconds limit) {
  if (waiting_io::interrupted(ec)) return Error::other(std::string(step) + " failed: interrupted");
  if (!waiting_io::timed_out(ec)) return failed(step, ec);
  return Error::other(std::string(step) + " failed: " + debug_quote(fs::paths::to_text(path)) + " " +
                      std::string(not_done) + " within " + std::to_string(limit.count()) + " ms");
}

// A descriptor closed by the program while a read or write waited, its number perhaps another
// file's now.
Error descriptor_lost(std::string_view step, const std::filesystem::path& path, std::string_view waiting) {
  return Error::other(std::string(step) + " failed: " + debug_quote(fs::paths::to_text(path)) +
                      " was closed by the program while the " + std::string(waiting) + " waited");
}

// How a file was reached by the open of an append: only one the path names directly may be cut
// back.
enum class Reached { Directly, ThroughLink };

// Opens `path` for an append. Whether the path names the file directly, not through a symbolic
// link, is settled by the open itself (O_NOFOLLOW), not by a look at the path after the write: a
// rename meanwhile (another process's rotation of a shared log) does not change whose file it is,
// and left the head of a short write in the rotated file (#70). (A rotation taking the append's
// lock would cover only zolk's own rotations, not another program's, such as logrotate's.) A link
// is opened again, followed.
// O_NONBLOCK: a FIFO's open would wait for a reader, and a pipe's write for room, without a limit
// (a regular file ignores it); O_NOCTTY: a terminal must not become the controlling one.
int open_for_append(const std::filesystem::path& path, Reached& reached) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  reached = Reached::Directly;
  int fd = ::open(path.c_str(), kFlags | O_NOFOLLOW, 0666);
  if (fd >= 0 || errno != ELOOP) return fd;
  reached = Reached::ThroughLink;
  return ::open(path.c_str(), kFlags, 0666);
}

// Appends all of `text` or none of it: a write that stops part-way (a full disk, the file-size
// limit) is cut off again, so the file never ends in a torn record. It is cut only while the
// file still ends with it: bytes another appender wrote after it are never cut. The caller
// holds the file's lock (lock_for_append), so no other zolk appender writes between the write,
// the check and the cut. A pipe or device cannot take bytes back: what it took is `kept`. Nor
// is a file reached through a link cut back: it may be another writer's with an offset of its
// own (standard output redirected to a file, written to as /dev/stdout), whose next write past
// the cut would leave a hole (#54).
std::error_code append_whole(int fd, waiting_io::FileId id, Reached reached, std::string_view text,
                             waiting_io::Deadline deadline, size_t& kept) {
  size_t written = 0;
  std::error_code ec = waiting_io::write_all_by(fd, id, text, deadline, written);
  kept = written;
  // A descriptor lost during a wait is the program's now, and its file no append's to cut.
  if (!ec || written == 0 || waiting_io::lost(ec) || reached != Reached::Directly) return ec;
  struct stat st;
  off_t end = ::lseek(fd, 0, SEEK_CUR);  // O_APPEND: the end of this append's last write
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || waiting_io::file_id(st) != id) return ec;
  // What was not cut back (another writer's bytes after it, or a file that refuses the cut: one
  // marked append-only) stays written, and is said to: a loss report must not count its lines.
  if (end >= off_t(written) && st.st_size == end && ::ftruncate(fd, end - off_t(written)) == 0) kept = 0;
  return ec;
}

}  // namespace

namespace append_internal {

// Every zolk appender of a file, in this process or another, holds its advisory lock across an
// append and its cut-back: without it another process's lines could land between the check and
// the cut, and be cut with it. Where the file system cannot lock, the append goes on unlocked.
// flock() has no timed form: an attempt that does not wait is retried after short sleeps, up to
// `limit`, asking the calling thread's interruption check (Ctrl-C from Python) between them.
// A zolk appender holds the lock for one write, so the first retries come quickly; the sleeps
// grow to kLongestLockPause, which bounds how late an interruption is heard. Each sleep is
// followed by the look, before the next attempt: whatever the wait then comes to (the lock, a
// time-out, an interruption) is about a descriptor still open on `id`.
constexpr auto kFirstLockPause = std::chrono::milliseconds(1);
constexpr auto kLongestLockPause = std::chrono::milliseconds(20);

LockWait lock_for_append(int fd, waiting_io::FileId id, waiting_io::Deadline deadline) {
  auto pause = std::chrono::steady_clock::duration(kFirstLockPause);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockWait::Locked;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return LockWait::Unlockable;
    if (platform::runtime::interrupted()) return LockWait::Interrupted;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return LockWait::TimedOut;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestLockPause);
    if (!waiting_io::still_open_on(fd, id)) return LockWait::Lost;
  }
}

Error lock_failure(LockWait wait, const std::filesystem::path& path, std::chrono::milliseconds limit) {
  if (wait == LockWait::Interrupted) return Error::other("append_text lock failed: interrupted");
  if (wait == LockWait::Lost) return descriptor_lost("append_text lock", path, "write");
  return Error::other("append_text lock failed: " + debug_quote(fs::paths::to_text(path)) +
                      " is locked by another writer; gave up after " + std::to_string(limit.count()) + " ms");
}

// Given back before the close: a child forked meanwhile holds a copy of the descriptor, and the
// lock would stay held for as long as that copy lives.
void unlock_after_append(int fd) { (void)::flock(fd, LOCK_UN); }

// The failure of an open for append: a FIFO that nobody reads fails ENXIO rather than wait
// for a reader, which says too little on its own.
Error open_failure(const std::filesystem::path& path, int err) {
  struct stat st;
  if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
    return Error::other("append_text open failed: " + debug_quote(fs::paths::to_text(path)) + " has no reader");
  return failed("append_text open", errno_code(err));
}

Error write_failure(const std::filesystem::path& path, const std::error_code& ec, std::chrono::milliseconds limit) {
  if (waiting_io::lost(ec)) return descriptor_lost("append_text write", path, "write");
  return waiting_failure("append_text write", path, ec, "took no more", limit);
}

}  // namespace append_internal

using namespace append_internal;

namespace {

using platform::stream_writer::Fate;

// What became of a text for one of the program's standard streams, worded as append_text's
// failures of a pipe are.
Error stream_failure(const std::filesystem::path& path, const platform::stream_writer::Outcome& outcome,
                     std::chrono::milliseconds limit) {
  const std::string named = debug_quote(fs::paths::to_text(path));
  switch (outcome.fate) {
    case Fate::Failed: return write_failure(path, outcome.error, limit);
    case Fate::NoRoom:
      return Error::other("append_text write failed: " + named + " took no more: " +
                          std::to_string(platform::stream_writer::kMostQueuedBytes) + " bytes wait to be written there");
    case Fate::ClosedAtLoad:
      return Error::other("append_text open failed: " + named + " was closed when the library was loaded");
    case Fate::Dropped: return Error::other("append_text write failed: " + named + " took no more before the exit");
    case Fate::InDoubt:
      return Error::other("append_text write failed: " + named + " was still taking them when the exit ended");
    case Fate::TimedOut:
      return write_failure(path, std::make_error_code(std::errc::timed_out), limit);
    case Fate::Interrupted:
      return write_failure(path, std::make_error_code(std::errc::interrupted), limit);
    case Fate::Written: break;
  }
  return Error::other("append_text write failed");  // not reached: a text written whole is no failure
}

// append_text once the path is checked: the file opened for this append alone.
Status append_opening(const std::filesystem::path& path, std::string_view text, waiting_io::Deadline deadline,
                      std::chrono::milliseconds limit, size_t& kept_bytes) {
  Reached reached;
  int fd = open_for_append(path, reached);
  if (fd < 0) return open_failure(path, errno);
  const std::optional<waiting_io::FileId> id = waiting_io::file_id(fd);
  if (!id) {
    const int err = errno;
    ::close(fd);
    return failed("append_text open", errno_code(err));
  }
  // A descriptor lost to the program during a wait is no longer this append's to close.
  LockWait lock = lock_for_append(fd, *id, deadline);
  if (!may_append(lock)) {
    if (lock != LockWait::Lost) ::close(fd);
    return lock_failure(lock, path, limit);
  }
  std::error_code written = append_whole(fd, *id, reached, text, deadline, kept_bytes);
  if (waiting_io::lost(written)) return write_failure(path, written, limit);
  if (lock == LockWait::Locked) unlock_after_append(fd);
  ::close(fd);
  if (written) return write_failure(path, written, limit);
  return {};
}

}  // namespace

FileSystem::FileSystem(Path project_root)
    : project_root_(std::move(project_root)), app_data_root_(project_root_ / ".qrn") {}

FileSystem::FileSystem(Path project_root, Path app_data_root)
    : project_root_(std::move(project_root)), app_data_root_(std::move(app_data_root)) {}

Result<FileSystem> FileSystem::new_auto_root() {
  std::error_code ec;
  Path cwd = std::filesystem::current_path(ec);
  if (ec) return Error::other("detect project root failed: " + os_error_text(ec));
  return FileSystem(std::move(cwd));
}

Result<FileSystem::Path> FileSystem::ensure_parent_dir(const Path& path) const {
  std::optional<Path> parent = fs::paths::parent(path);
  if (!parent) return project_root_;
  return fs::ops::safe_mkdir(*parent);
}

Result<std::string> FileSystem::read_text(const Path& path) const {
  std::string text;
  bool open_failed = false;
  if (std::error_code ec = fs::ops::read_file(path, text, open_failed, kReadWaitLimit)) {
    if (!open_failed && waiting_io::lost(ec)) return descriptor_lost("read_text read", path, "read");
    return waiting_failure(open_failed ? "read_text open" : "read_text read", path, ec, "did not end", kReadWaitLimit);
  }
  if (!platform::is_valid_utf8(text)) return Error::other("read_text read failed: stream did not contain valid UTF-8");
  return text;
}

Status FileSystem::write_json(const Path& path, const nlohmann::json& value) const {
  std::string text, error;
  if (!platform::pretty_json(value, text, error)) return Error::other("json serialize failed: " + error);
  return fs::ops::atomic_write_text(*this, path, text);
}

Status FileSystem::append_text(const Path& path, std::string_view text, std::chrono::milliseconds limit,
                               size_t* kept) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t unasked = 0;
  size_t& kept_bytes = kept ? *kept : unasked;
  kept_bytes = 0;
  if (Result<Path> parent = ensure_parent_dir(path); !parent.ok()) return std::move(parent).error();
  if (fs::paths::has_nul(path)) return failed("append_text open", errno_code(EINVAL));
  if (std::optional<int> stream = fs::paths::standard_stream(path)) {
    const auto outcome = platform::stream_writer::write_and_wait(*stream, std::string(text), deadline);
    kept_bytes = outcome.written;
    if (outcome.fate != Fate::Written) return stream_failure(path, outcome, limit);
    return {};
  }
  return append_opening(path, text, deadline, limit, kept_bytes);
}

Status FileSystem::append_lines(const Path& path, std::string_view text, std::chrono::milliseconds limit,
                                LinesAppended& done) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  done = {};
  if (Result<Path> parent = ensure_parent_dir(path); !parent.ok()) return std::move(parent).error();
  if (fs::paths::has_nul(path)) return failed("append_text open", errno_code(EINVAL));
  if (std::optional<Status> piped = held_pipes::append(path, text, deadline, limit, done)) return std::move(*piped);
  return append_opening(path, text, deadline, limit, done.kept);
}

std::vector<std::pair<FileSystem::Path, Error>> FileSystem::take_cut_lines() { return held_pipes::take_cut_lines(); }

void FileSystem::claim_pipe(const Path& path) { held_pipes::claim(path); }

namespace {

size_t lines_in(std::string_view text, size_t from, size_t to) {
  return size_t(std::count(text.begin() + ptrdiff_t(from), text.begin() + ptrdiff_t(to), '\n'));
}

}  // namespace

// A line the stream took in part is lost with those it did not take: the rest of it will not
// follow. Those of a write still under way as the exit ended are in doubt; the text's lines
// past it are lost.
void FileSystem::append_to_stream(int stream, std::optional<platform::stream_writer::StreamId> made_for,
                                  const Path& path, std::string text, LinesLost lost,
                                  const platform::stream_writer::RoomBy& room_by) {
  (void)platform::stream_writer::hand_over(
      stream, made_for, std::move(text),
      [path, lost = std::move(lost)](std::string_view text, const platform::stream_writer::Outcome& outcome) {
        if (outcome.fate == Fate::Written) return;
        size_t lost_from = outcome.written;
        platform::stream_writer::Outcome rest = outcome;
        if (outcome.fate == Fate::InDoubt) {
          lost_from = std::max(outcome.written, outcome.may_land_until);
          if (size_t doubted = lines_in(text, outcome.written, lost_from))
            lost(doubted, stream_failure(path, outcome, kAppendLockLimit), LinesFate::InDoubt);
          rest.fate = Fate::Dropped;
        }
        if (size_t gone = lines_in(text, lost_from, text.size()))
          lost(gone, stream_failure(path, rest, kAppendLockLimit), LinesFate::Lost);
      },
      room_by);
}

std::vector<std::pair<FileSystem::Path, Error>> FileSystem::release_pipe(const Path& path) {
  return held_pipes::release(path);
}

bool FileSystem::exists(const Path& path) const {
  struct stat st;
  return !fs::paths::has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

Status FileSystem::remove_file(const Path& path) const {
  if (fs::paths::has_nul(path)) return failed("remove_file", errno_code(EINVAL));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed("remove_file", errno_code(errno));
  return {};
}

Status FileSystem::remove_dir_all(const Path& path) const {
  if (fs::paths::has_nul(path)) return failed("remove_dir_all", errno_code(EINVAL));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failed("remove_dir_all", errno_code(errno));
  }
  // A link is removed itself, never followed; a plain file is not a directory to remove.
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed("remove_dir_all", errno_code(errno));
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return failed("remove_dir_all", errno_code(ENOTDIR));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return failed("remove_dir_all", ec);
  return {};
}

namespace {

// Flags of copy_file's opens. O_NONBLOCK: a FIFO swapped in after the kind's check must not keep
// the open waiting for its peer; O_NOCTTY: a terminal must not become the controlling one.
constexpr int kCopyOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Whether the open `fd` is a regular file, its fstat in `st`: EINVAL if not.
std::error_code check_regular(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return errno_code(errno);
  return S_ISREG(st.st_mode) ? std::error_code() : errno_code(EINVAL);
}

// Opens copy_file's source, a regular file: anything else is refused (EINVAL) before it is
// opened, since opening a FIFO waits for a writer and opening a device may act on it, and
// again on the descriptor. `st` is its fstat.
std::error_code open_source(const std::filesystem::path& from, int& fd, struct stat& st) {
  if (::stat(from.c_str(), &st) != 0) return errno_code(errno);
  if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
  fd = ::open(from.c_str(), O_RDONLY | kCopyOpenFlags);
  if (fd < 0) return errno_code(errno);
  return check_regular(fd, st);
}

// Opens copy_file's target emptied, checked as the source is. An existing file is written in
// place, as cp writes it: it keeps its mode, owner, group, ACL and extended attributes, which a
// private file (0600) given the source's mode (0644) would have lost to every reader. A new file
// takes the source's mode, and is the writer's alone (0200) until then. It is made here, never
// found (O_EXCL): a name taken since the look fails EEXIST, as cp fails, and so does a dangling
// link; opened, a link planted there in between (#70) led the copy to give the source's mode to
// the file it leads to. A target that is the source is refused (EEXIST) before it is emptied,
// which would lose both.
std::error_code open_target(const std::filesystem::path& to, const struct stat& source, int& fd) {
  struct stat st;
  const bool exists = ::stat(to.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return errno_code(errno);
  if (exists && !S_ISREG(st.st_mode)) return errno_code(EINVAL);
  fd = ::open(to.c_str(), O_WRONLY | kCopyOpenFlags | (exists ? 0 : O_CREAT | O_EXCL), 0200);
  if (fd < 0) return errno_code(errno);
  if (std::error_code ec = check_regular(fd, st)) return ec;
  if (st.st_dev == source.st_dev && st.st_ino == source.st_ino) return errno_code(EEXIST);
  if (!exists && ::fchmod(fd, source.st_mode & 07777) != 0) return errno_code(errno);
  if (::ftruncate(fd, 0) != 0) return errno_code(errno);
  return {};
}

std::error_code copy_content(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? std::error_code() : errno_code(errno);
    if (std::error_code ec = platform::write_all(to, std::string_view(buf, size_t(n)))) return ec;
  }
}

}  // namespace

Status FileSystem::copy_file(const Path& from, const Path& to) const {
  if (Result<Path> parent = ensure_parent_dir(to); !parent.ok()) return std::move(parent).error();
  if (fs::paths::has_nul(from) || fs::paths::has_nul(to)) return failed("copy_file", errno_code(EINVAL));
  if (std::optional<Error> refused = fs::ops::standard_stream_refusal("copy_file", to)) return std::move(*refused);
  int source = -1, target = -1;
  struct stat source_st;
  std::error_code ec = open_source(from, source, source_st);
  if (!ec) ec = open_target(to, source_st, target);
  if (!ec) ec = copy_content(source, target);
  if (target >= 0 && ::close(target) != 0 && !ec) ec = errno_code(errno);  // a late write error (NFS)
  if (source >= 0) ::close(source);
  if (ec) return failed("copy_file", ec);
  return {};
}

FileSystem::Path FileSystem::resolve_in_category(std::string_view category, const Path& name) const {
  Path base = is_category(category) ? fs::ops::category_dir(*this, category) : fs::ops::app_dir(app_data_root_);
  Path target = base / name;
  (void)fs::ops::safe_mkdir(fs::paths::parent(target).value_or(base));
  return target;
}

FileSystem::Path FileSystem::ensure_category_path(std::string_view category, const Path& path_or_name) const {
  return resolve_in_category(category, path_or_name);
}

FileSystem::Path FileSystem::normalize_under_category(std::string_view category, const Path& path_or_name) const {
  return resolve_in_category(category, Path(fs::paths::file_name(path_or_name).value_or("")));
}

}  // namespace zolk::fs
