// The stateless file operations (fs_ops in file_system.h): directory creation, whole-file
// reads (of a pipe or device with a limit, waiting_io.h) and the atomic writes.
//
// An atomic write goes through a temporary file in the target's directory: write, fsync,
// close, then rename over the target. rename(2) replaces the target in one step, so a reader
// (or a crash) sees either the old or the new content. Each write has its own temporary file
// (platform/temp_file.h), so writers in other threads or processes never share one; a failed
// write removes it and leaves the target untouched. The new file keeps what the replaced one
// granted (kept_metadata_internal.h): its mode, owner and group (the latter two where the
// process may set them), its ACL and extended attributes; while written, it never grants more
// than that one did. Only a regular file is ever replaced: a symbolic link is written through
// (the file it leads to is replaced, the link stays) unless another user planted it in a sticky
// world-writable folder, a file another user planted there (before the write, or while it ran)
// is refused, and so is a target that is not a regular file, or that is one of the program's
// standard streams. Covered by tests/python/test_fs.py.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/error.h"
#include "core/os_error.h"
#include "fs/file_system.h"
#include "fs/kept_metadata_internal.h"
#include "fs/waiting_io.h"
#include "platform/fd_io.h"
#include "platform/temp_file.h"
#include "platform/text.h"

namespace zolk::fs::ops {
namespace {

bool is_dir(const Path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p, trying the directory itself first: for an existing tree that is one system call.
std::error_code create_dir_all(const Path& p) {
  if (p.empty()) return {};
  if (fs::paths::has_nul(p)) return errno_code(EINVAL);
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) return is_dir(p) ? std::error_code() : errno_code(err);
  std::optional<Path> parent = fs::paths::parent(p);
  if (!parent) return errno_code(err);
  if (std::error_code ec = create_dir_all(*parent)) return ec;
  if (::mkdir(p.c_str(), 0777) == 0) return {};
  err = errno;
  return is_dir(p) ? std::error_code() : errno_code(err);
}

Error step_failed(std::string_view op, std::string_view step, const std::error_code& ec) {
  return Error::other(std::string(op) + " " + std::string(step) + " failed: " + os_error_text(ec));
}

Error target_failed(std::string_view op, const Path& target, std::string_view what) {
  return Error::other(std::string(op) + " failed: " + debug_quote(fs::paths::to_text(target)) + std::string(what));
}

// What an atomic write refuses to rename over: anything but a regular file. A directory keeps
// the failure its rename gives.
std::optional<Error> not_replaceable(std::string_view op, const Path& target, mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return step_failed(op, "rename", errno_code(EISDIR));
  return target_failed(op, target, " is not a regular file");
}

// The file an atomic write of `target` replaces: the target, or the file its links lead to,
// which may not exist yet (a dangling link's). Renaming over a link would replace the link
// itself, and over a device, a FIFO or a socket the system's node (/dev/null, /dev/stdout run
// as root), so anything but a regular file is refused here, before a temporary file is made,
// and so is a file another user planted in a sticky world-writable folder.
// What the path names may change between this look and the rename. A file found is renamed
// over: in a sticky world-writable folder only its owner or the folder's may remove it, so no
// other user can swap it for one of theirs meanwhile (anywhere else the folder's writers are
// the program's own). Where none was found, another user may make one in such a folder (/tmp)
// while the temporary file is written: the rename then replaces nothing (rename_no_replace),
// and the write starts over from this look, which judges that file like any other.
struct FileToReplace {
  Path path;
  std::optional<kept_metadata::KeptMetadata> kept;  // of the file there now, which the new content keeps
};

}  // namespace

// /dev/stdout with standard output appended to a file leads on to that file: replacing it would
// take what it held, and leave the program's later prints to a file that no longer has a name.
std::optional<Error> standard_stream_refusal(std::string_view op, const Path& target) {
  static constexpr const char* kStreams[] = {"standard input", "standard output", "standard error"};
  std::optional<int> stream = fs::paths::standard_stream(target);
  if (!stream) return std::nullopt;
  return target_failed(op, target, std::string(" is the program's ") + kStreams[*stream] + ", not a file to replace");
}

namespace {

// A target removed while the write looked at it (#70): the kernel's walk found a file that ours,
// by the names, then did not, or ours found a link or a file that was gone when read (ENOENT).
// The write looks again (`removed` set), and writes the target as a new file unless one was
// made since.
Error removed_meanwhile(std::string_view op, const Path& target, bool& removed) {
  removed = true;
  return target_failed(op, target, " was removed while the write looked at it");
}

// Whether `target`, where the kernel's walk found the file `first` and ours by the names found
// none, leads there still, to a file that no name links: a link of /proc to a deleted or
// anonymous file. A file removed between the walks is not found again; a look at the first walk
// alone is not enough, since a removal may come between its finding the file and reading its
// count of links.
bool leads_to_a_nameless_file(const Path& target, const struct stat& first) {
  struct stat again;
  return ::stat(target.c_str(), &again) == 0 && again.st_dev == first.st_dev && again.st_ino == first.st_ino &&
         again.st_nlink == 0;
}

bool is_gone(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

Result<FileToReplace> file_to_replace(std::string_view op, const Path& target, bool& removed) {
  // A name holding NUL would reach the system as another name: it is refused below.
  if (fs::paths::has_nul(target)) return FileToReplace{target, std::nullopt};
  if (std::optional<Error> refused = standard_stream_refusal(op, target)) return std::move(*refused);
  // Looked at through the kernel's own walk first: a link of /proc (/dev/stdout is
  // /proc/self/fd/1) to a pipe or a socket reads as a text that names no file ("pipe:[123]").
  struct stat through;
  const bool found = ::stat(target.c_str(), &through) == 0;
  if (found) {
    if (std::optional<Error> refused = not_replaceable(op, target, through.st_mode)) return std::move(*refused);
  }
  Path file = target;
  bool file_found = false;
  struct stat st;
  std::error_code ec = fs::paths::follow_links(file, file_found, st);
  if (!ec && file_found) {
    if (std::optional<Error> refused = not_replaceable(op, target, st.st_mode)) return std::move(*refused);
    ec = fs::paths::check_not_planted_file(file, st);
  }
  if (fs::paths::is_planted(ec)) return target_failed(op, file, " is " + ec.message());
  if (is_gone(ec)) return removed_meanwhile(op, target, removed);
  if (ec) return target_failed(op, target, ": " + os_error_text(ec));
  if (found && !file_found) {
    // Likewise a deleted or anonymous file's ("/tmp/x (deleted)", "/memfd:x"): it has no name to
    // replace, and the text must not become a new file.
    if (!leads_to_a_nameless_file(target, through)) return removed_meanwhile(op, target, removed);
    return target_failed(op, target, " leads to a file that has no name");
  }
  if (!file_found) return FileToReplace{file, std::nullopt};
  kept_metadata::KeptMetadata kept;
  if ((ec = kept_metadata::read(file, st, kept))) {
    if (is_gone(ec)) return removed_meanwhile(op, target, removed);
    return target_failed(op, target, ": " + os_error_text(ec));
  }
  return FileToReplace{file, std::move(kept)};
}

// Writes the content, gives the file what the replaced one granted (after the write: a write
// by a process that is not root clears a set-user-ID bit), flushes it, closes it and renames it
// over the target, or, where no file was found there (no `kept`), to the target only while
// none is (FileToReplace): EEXIST when one was made meanwhile. Returns the name of the step
// that failed (its error in `ec`), or null.
const char* fill_and_replace(int fd, const Path& tmp, const Path& target, std::string_view data,
                             const std::optional<kept_metadata::KeptMetadata>& kept, std::error_code& ec) {
  const char* failed = nullptr;
  ec = platform::write_all(fd, data);
  if (ec) failed = "write";
  else if (kept) failed = kept_metadata::give(fd, *kept, ec);
  if (!failed && ::fsync(fd) != 0) {
    failed = "sync";
    ec = errno_code(errno);
  }
  ::close(fd);
  if (failed) return failed;
  if (kept) {
    if (::rename(tmp.c_str(), target.c_str()) != 0) ec = errno_code(errno);
  } else {
    ec = platform::rename_no_replace(tmp, target);
  }
  return ec ? "rename" : nullptr;
}

// One try of atomic_write: `changed_meanwhile` when it failed only because a file was made at
// the target after the look found none, or the file it found was removed.
Status write_once(std::string_view op, const Path& target_as_given, std::string_view data, bool& changed_meanwhile) {
  changed_meanwhile = false;
  Result<FileToReplace> to_replace = file_to_replace(op, target_as_given, changed_meanwhile);
  if (!to_replace.ok()) return std::move(to_replace).error();
  const Path& target = to_replace.value().path;
  std::optional<Path> parent = fs::paths::parent(target);
  if (parent) {
    if (Result<Path> made = safe_mkdir(*parent); !made.ok()) return std::move(made).error();
  }
  const Path dir = parent ? *parent : Path(".");

  std::optional<std::string> name = fs::paths::file_name(target);
  if (!name || !platform::is_valid_utf8(*name)) name = "tmp";
  // The file for a replaced one is made its writer's alone (0600) and widened to that one's
  // grants last (kept_metadata::give): a reader of another user that opened it meanwhile could
  // read the content written into it, and keep the descriptor once it is the live file.
  const std::optional<kept_metadata::KeptMetadata>& kept = to_replace.value().kept;
  Path tmp;
  int fd = platform::create_unique_temp(dir, *name, tmp, kept ? 0600 : 0666);
  if (fd < 0) return step_failed(op, "open tmp", errno_code(errno));

  std::error_code ec;
  if (const char* step = fill_and_replace(fd, tmp, target, data, kept, ec)) {
    ::unlink(tmp.c_str());  // the name is this write's alone
    changed_meanwhile = !kept && ec == std::errc::file_exists;
    return step_failed(op, step, ec);
  }
  return {};
}

Status atomic_write(std::string_view op, const Path& target_as_given, std::string_view data) {
  // A file made at the target after the look (FileToReplace) is judged by a fresh look: another
  // user's refused, the program's own replaced, keeping what it granted; one removed while looked
  // at is written as a new file. A few looks at most, for a target that others keep making and
  // removing.
  constexpr int kLooks = 4;
  for (int look = 1;; ++look) {
    bool changed_meanwhile = false;
    Status done = write_once(op, target_as_given, data, changed_meanwhile);
    if (!changed_meanwhile || look == kLooks) return done;
  }
}

// Appends what is left to read of `fd` to `out`, at most `limit` bytes; `past_limit` when more
// was there.
std::error_code read_rest(int fd, size_t limit, std::string& out, bool& past_limit) {
  char buf[65536];
  for (;;) {
    size_t room = limit - out.size();
    ssize_t n = ::read(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);  // one byte more tells
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    if (n == 0) return {};
    if (size_t(n) > room) {
      past_limit = true;
      return {};
    }
    out.append(buf, size_t(n));
  }
}

// What read_regular_file makes of a file's kind and size: EISDIR for a directory, a refusal
// for any other file that is not regular or is past `max_bytes`.
std::error_code check_kind_and_size(const struct stat& st, size_t max_bytes, Refusal& refused) {
  if (S_ISDIR(st.st_mode)) return errno_code(EISDIR);
  if (!S_ISREG(st.st_mode)) refused = Refusal::NotRegular;
  else if (uint64_t(st.st_size) > max_bytes) refused = Refusal::TooLarge;
  return {};
}

// Whether a failed open says the path is not a regular file, which a regular file never gives:
// ENXIO for a socket or a device with no driver behind it, ENODEV for the latter on some
// kernels. (A FIFO opened to read without waiting gives no error.)
bool opening_says_not_regular(int err) { return err == ENXIO || err == ENODEV; }

// read_regular_file once the file is open: its kind and size, then its bytes.
std::error_code read_checked(int fd, size_t max_bytes, std::string& out, Refusal& refused) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_code(errno);
  if (std::error_code ec = check_kind_and_size(st, max_bytes, refused); ec || refused != Refusal::None) return ec;
  out.reserve(size_t(st.st_size));
  bool past_limit = false;
  if (std::error_code ec = read_rest(fd, max_bytes, out, past_limit)) return ec;
  if (past_limit) refused = Refusal::TooLarge;
  return {};
}

// read_file once the file is open: a file that can keep its reader waiting is read with waits
// that end at `deadline`, any other as it comes.
std::error_code read_open_file(int fd, waiting_io::Deadline deadline, std::string& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_code(errno);
  if (waiting_io::may_wait(st.st_mode)) return waiting_io::read_all_by(fd, waiting_io::file_id(st), out, deadline);
  bool past_limit = false;
  return read_rest(fd, out.max_size(), out, past_limit);
}

}  // namespace

Result<Path> safe_mkdir(const Path& path) {
  if (std::error_code ec = create_dir_all(path)) return Error::other("safe_mkdir failed: " + os_error_text(ec));
  return path;
}

Path app_dir(const Path& app_data_root) {
  (void)create_dir_all(app_data_root);
  return app_data_root;
}

Path category_dir(const FileSystem& fs, std::string_view category) {
  Path dir = app_dir(fs.app_data_root()) / std::string(category);
  (void)create_dir_all(dir);
  return dir;
}

Status atomic_write_text(const FileSystem&, const Path& target, std::string_view text) {
  return atomic_write("atomic_write_text", target, text);
}

Status atomic_write_bytes(const FileSystem&, const Path& target, std::string_view bytes) {
  return atomic_write("atomic_write_bytes", target, bytes);
}

std::error_code read_file(const Path& path, std::string& out, bool& open_failed, std::chrono::milliseconds wait_limit) {
  out.clear();
  open_failed = true;
  if (fs::paths::has_nul(path)) return errno_code(EINVAL);
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, without a limit; O_NOCTTY: a
  // terminal must not become the process's controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  open_failed = fd < 0;
  if (fd < 0) return errno_code(errno);
  std::error_code ec = read_open_file(fd, deadline, out);
  if (!waiting_io::lost(ec)) ::close(fd);  // a number the program took during a wait is its own
  return ec;
}

std::error_code read_regular_file(const Path& path, size_t max_bytes, std::string& out, Refusal& refused) {
  out.clear();
  refused = Refusal::None;
  if (fs::paths::has_nul(path)) return errno_code(EINVAL);
  // The kind is checked before the path is opened: opening a socket, or a terminal that is
  // nobody's controlling one, fails (ENXIO), and opening a device may act on it.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno_code(errno);
  if (std::error_code ec = check_kind_and_size(st, max_bytes, refused); ec || refused != Refusal::None) return ec;
  // Checked again on the descriptor, which the path may have been swapped for meanwhile.
  // O_NONBLOCK: opening a FIFO or a device may otherwise wait for a peer; O_NOCTTY: a terminal
  // must not become the process's controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (!opening_says_not_regular(err)) return errno_code(err);
    refused = Refusal::NotRegular;  // swapped for a socket or a device since the check
    return {};
  }
  std::error_code ec = read_checked(fd, max_bytes, out, refused);
  ::close(fd);
  if (ec || refused != Refusal::None) out.clear();
  return ec;
}

}  // namespace zolk::fs::ops
