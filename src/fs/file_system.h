// The project's file-system area: a record with the project root and the application
// directory (category directories `logs`, `cache`, `tmp`, `reports`, `observability` below
// it), and the stateless operations the library and Python share: directory creation, atomic
// writes through a flushed temporary file, reading, appending, copying and removal.
//
// Paths are used exactly as given (a relative path is relative to the working directory, not
// to the project root). Every failure is an `Other` error whose text names the operation and
// the step ("atomic_write_text open tmp failed: {}"). No state but the pipes that append_lines
// holds open for the log writers (held_pipes.h), and no lock but the file lock of the appends
// and those pipes' own: any thread may call.
// Directories are made with mode 0o777 and files with 0o666, before the umask.
// Covered by tests/python/test_fs.py and tests/native/fs/ (paths_test.cpp, append_test.cpp,
// read_regular_file_test.cpp, kept_metadata_test.cpp); append_lines by tests/native/log/logger_test.cpp and
// tests/python/test_log.py.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/stream_writer.h"

struct stat;

namespace zolk::fs {

namespace paths {
using Path = std::filesystem::path;

// The parent by components: nothing for the root and the empty path; the empty path for a
// bare name ("out.txt"). Trailing separators and "." components are ignored.
std::optional<Path> parent(const Path& p);
// The final component: nothing for the empty path, a root, or a path ending in "..".
std::optional<std::string> file_name(const Path& p);
// The path's bytes as text, unchanged; the Python face replaces invalid UTF-8 sequences with
// U+FFFD when it makes a str of them.
std::string to_text(const Path& p);
// Paths reach the system as C strings, where a NUL byte would end the name early
// (remove_file("keep.txt\0.old") would remove keep.txt): every operation refuses such a path
// as an invalid argument, and `exists` reports it missing.
inline bool has_nul(const Path& p) { return p.native().find('\0') != std::string::npos; }
// Follows `path` while it names a symbolic link, each link's text taken from the link's own
// directory, at most as many as the kernel follows in one path (ELOOP past 40). `found` and `st`
// tell what the path finally names (lstat). A link in a sticky world-writable folder (/tmp)
// that is owned neither by the process's user nor by the folder's owner is not followed, as the
// kernel does not with fs.protected_symlinks, whatever the machine's setting: another user may
// have planted it there. The walk stops at it, `path` naming it, with planted_link().
std::error_code follow_links(Path& path, bool& found, struct stat& st);
// follow_links's failure for a link it does not follow; compare with ==.
std::error_code planted_link();
// planted_file() when the file at `path`, whose lstat is `st`, is one that an atomic write
// does not replace: in a sticky world-writable folder and owned neither by the process's user
// nor by the folder's owner, as a link follow_links does not follow is. Another user may have
// made it there first to read what the process writes into it; the kernel's
// fs.protected_regular refuses it to open(O_CREAT), but not to a rename over it. The folder's
// failure when it cannot be looked at; nothing for any other file.
std::error_code check_not_planted_file(const Path& path, const struct stat& st);
std::error_code planted_file();
// Whether `ec` is planted_link() or planted_file(), whose message says what was refused.
bool is_planted(const std::error_code& ec);
// Which of the process's standard streams (0, 1 or 2) `path` names through the process's own
// descriptor directory (/proc/self/fd, /dev/fd; /dev/stdout and /dev/stderr are links there), its
// symbolic links followed as the kernel follows them; nothing for any other path. Such a path is
// the program's descriptor, not a file of its own: opening it again gives another offset, and
// another user's pipe refuses the open.
std::optional<int> standard_stream(const Path& path);
}  // namespace paths

class FileSystem {
 public:
  using Path = std::filesystem::path;

  // The root as given and `.qrn` below it; never fails, creates nothing.
  explicit FileSystem(Path project_root);
  // Both directories given (the builder and the service context pass fs.app_data_root).
  FileSystem(Path project_root, Path app_data_root);
  // The working directory as the root: "detect project root failed: {}" when it is unknown.
  static Result<FileSystem> new_auto_root();

  const Path& project_root() const { return project_root_; }
  const Path& app_data_root() const { return app_data_root_; }

  // The parent made with safe_mkdir and returned; a path without one gives the project root.
  Result<Path> ensure_parent_dir(const Path& path) const;
  // The whole file as UTF-8 text. A file that can keep its reader waiting (a pipe or FIFO, a
  // socket, a terminal or other device) is opened without waiting and read to its end for at
  // most kReadWaitLimit, then the read fails naming the file ("read_text read failed: ... did
  // not end within 3000 ms"); the wait hears the calling thread's interruption check
  // (platform/runtime/interrupt.h). One the program closed during the wait, perhaps to get its
  // number again, is left to it: "read_text read failed: ... was closed by the program while the
  // read waited". Other files are read as they are, without a limit.
  static constexpr std::chrono::milliseconds kReadWaitLimit{3000};
  Result<std::string> read_text(const Path& path) const;
  // Pretty JSON (sorted members, two-space indent) written with atomic_write_text.
  Status write_json(const Path& path, const nlohmann::json& value) const;
  // Appends the whole text or, on failure, nothing: a write that stops part-way is cut off, in
  // a regular file the path names directly (a file reached through a symbolic link keeps what
  // it took, as a pipe does below: it may be another writer's, whose next write past a cut
  // would leave a hole). Holds the file's advisory lock (flock) from the write to the cut, so
  // that no line of another appender that takes it, in any process, is cut with it; a line of
  // a writer that does not take it can still land between the check and the cut, and go with
  // it. The lock is waited for up to `limit`, then the append fails naming the file
  // ("append_text lock failed: ..."), writing nothing; the wait hears the calling thread's
  // interruption check (platform/runtime/interrupt.h). A file system that cannot lock is
  // appended to unlocked.
  //
  // A file that can keep its writer waiting (a pipe or FIFO, a terminal or other device) is
  // opened without waiting for a reader (a FIFO nobody has open fails at once, "... has no
  // reader") and written until `limit` after the call began, the lock's wait included; the
  // waits hear the interruption check. What such a file took cannot be taken back: `kept`, when
  // given, is set to the bytes of `text` that stay written (0 for a regular file named directly,
  // unless its cut was not made: bytes of another writer after them, or a file that refuses it).
  //
  // A path that leads to one of the program's standard streams (paths::standard_stream:
  // /dev/stdout, /proc/self/fd/2) is written through that descriptor as the program holds it,
  // by the writer of the program's streams (platform/stream_writer.h), never opened again:
  // another user's pipe refuses the open, and a file opened again has an offset of its own,
  // which the program's own writes would then write over. The call waits for that writer up to
  // `limit`, then fails as a pipe does; the text, if that writer had begun it, may still land.
  static constexpr std::chrono::milliseconds kAppendLockLimit{3000};
  Status append_text(const Path& path, std::string_view text, std::chrono::milliseconds limit = kAppendLockLimit,
                     size_t* kept = nullptr) const;
  // What append_lines did with its text.
  struct LinesAppended {
    size_t kept = 0;         // bytes of the text that stay written, also when the append failed
    bool last_cut = false;   // they end inside a line, which the pipe's next append finishes first
    // A line that an earlier append left cut short in the pipe and that can no longer be
    // finished (its reader left; the path names another file now): the failure that cut it.
    std::optional<Error> earlier_cut_lost;
  };
  // For the log writers: appends `text`, whole lines each ending in "\n", as append_text does,
  // except to a pipe or FIFO. The process holds that open between appends, for every writer and
  // every FileSystem, so that a reader that reads until no writer is left gets one stream (see
  // held_pipes.h): opened without waiting when none is held ("... has no reader" while nobody
  // reads), let go when its reader has gone (the write fails, EPIPE, and raises no SIGPIPE), the
  // path names another file or the last claim on the path ends (release_pipe), and never kept
  // by a forked child. A pipe gets whole lines: runs of them of at most PIPE_BUF bytes, which it
  // takes whole or not at all; of a longer line it took only part of in time, the rest is sent
  // first by its next append, of any writer, and one that cannot be sent any more is told in
  // `earlier_cut_lost` (or by take_cut_lines or release_pipe). Waits as append_text does, at
  // most `limit` in all.
  //
  // A path that leads to one of the program's standard streams is not appended to here: the log
  // writers hand those lines to append_to_stream.
  Status append_lines(const Path& path, std::string_view text, std::chrono::milliseconds limit,
                      LinesAppended& done) const;
  // The lines that append_lines left cut short in pipes, each with its path and the failure that
  // cut it, taken out: what is still to finish as the process ends is lost.
  static std::vector<std::pair<Path, Error>> take_cut_lines();
  // A log writer's claim on the path it appends lines to, made as it starts and released as it
  // ends. A pipe held for the path is closed when its last claim is released, so that its reader
  // sees the end and a program that starts one logger after another, each with a pipe of its
  // own, does not gather descriptors; a logger that starts before the last one ends keeps it
  // open. A line the pipe was left cut short in is then lost: release_pipe takes it out as
  // take_cut_lines does. A path no claim names stays held until the process ends.
  static void claim_pipe(const Path& path);
  static std::vector<std::pair<Path, Error>> release_pipe(const Path& path);
  // For the log writers: hands `text`, whole lines made for standard stream `stream` as it was
  // then (`made_for`), which `path` leads to (paths::standard_stream), to the writer of the
  // program's streams, and returns once that writer has taken it: at once when its queue has
  // room, else once the stream has taken enough, until the time `room_by` gives (see
  // stream_writer::hand_over). `lost` is told, on this thread, that writer's or the exit's, of
  // the lines it did not write (a line it wrote in part among them) and why, the failure worded
  // as append_text's: Lost, or InDoubt for those of a write still under way when the exit's
  // drain ended, which may land.
  enum class LinesFate { Lost, InDoubt };
  using LinesLost = std::function<void(size_t lines, const Error& failure, LinesFate fate)>;
  static void append_to_stream(int stream, std::optional<platform::stream_writer::StreamId> made_for,
                               const Path& path, std::string text, LinesLost lost,
                               const platform::stream_writer::RoomBy& room_by);
  bool exists(const Path& path) const;
  Status remove_file(const Path& path) const;
  Status remove_dir_all(const Path& path) const;
  // Copies the regular file `from` to `to`, after ensure_parent_dir. An existing target is
  // written in place, as cp writes it: it keeps its mode, owner, group, ACL and extended
  // attributes, and a reader may see it part-written (as may a copy that fails midway, which
  // leaves it so). A new target is made by the copy, never found, and takes the source's mode.
  // Fails "copy_file failed: {}", Invalid argument for a source or target that is not a regular
  // file (neither is opened then), File exists for a target that is the source, or a name taken
  // between the look and the making (a link planted there) or a dangling link, as cp fails; a
  // target that leads to one of the program's standard streams as atomic_write_text does
  // ("copy_file failed: \"{path}\" is ...").
  Status copy_file(const Path& from, const Path& to) const;
  // The category directory (or the application directory for another name) joined with the
  // whole `path_or_name`, or with only its final component; the target's parent is created.
  Path ensure_category_path(std::string_view category, const Path& path_or_name) const;
  Path normalize_under_category(std::string_view category, const Path& path_or_name) const;

  bool operator==(const FileSystem&) const = default;

 private:
  Path resolve_in_category(std::string_view category, const Path& name) const;

  Path project_root_;
  Path app_data_root_;
};

// The stateless operations (FileSystemImpl).
namespace ops {
using Path = std::filesystem::path;

// Creates the directory and its missing parents; an existing directory is fine.
Result<Path> safe_mkdir(const Path& path);
// Creates the directory (ignoring failure) and returns it.
Path app_dir(const Path& app_data_root);
// app_dir, then the named directory below it (ignoring failure).
Path category_dir(const FileSystem& fs, std::string_view category);
// Writes a temporary file ".tmp_{pid}_{tid}_{random}_{name}" beside the target (the name cut
// short, or left out, where the whole would pass the longest name the folder may hold), flushes it
// to the disk and renames it over the target: the target holds the old or the new content, never a
// part, however many threads and processes write it. A failed write removes its temporary file.
// The temporary file never grants more than the file it replaces, at any moment: made its
// writer's alone, it is given the owner, the attributes and the ACL, and the mode last. The file
// replaced keeps its mode and, where the process may set them, its owner and group (as root;
// otherwise a file of its own, and a group it is in: a member of the file's group keeps it). Where
// it may not, the write still succeeds and the file has the owner or group a new file would get,
// the process's, without the set-ID bit of the one it did not keep; a file that leaves its group
// gives the process's group and others only what it gave both of them before (the group's and
// other bits narrowed to what the old group and others both had, under an ACL its named groups
// too). It keeps its extended attributes
// and access ACL too, but for those the process may not read or set, and never grants more than it
// did: an ACL it cannot have leaves the mode's group and other bits no wider than the ACL gave the
// owning group and others, and its folder's default ACL is not taken when it had none. A new file
// takes 0666 less the umask. Only a regular file is replaced: through a symbolic link (a chain of
// them, or a dangling one) the file the links lead to is written, beside it, and the links stay,
// but for a link another user planted in a sticky world-writable folder (paths::follow_links),
// which fails "{op} failed: \"{link}\" is a link in a sticky world-writable folder owned by another
// user; not followed" before anything is made; likewise a file another user planted there
// (paths::check_not_planted_file), also while the write ran where it had found no file (its rename
// replaces nothing then, and the write looks again), whatever the machine's fs.protected_regular
// says, fails "{op}
// failed: \"{file}\" is a file in a sticky world-writable folder owned by another user; not
// replaced". A target that is not a regular file (a FIFO, a device, a socket) fails "{op} failed:
// \"{path}\" is not a regular file" before anything is made, a directory "{op} rename failed: Is a
// directory (os error 21)". A target removed while the write looks at it is written as a new
// file; removed at each of four looks, it fails "{op} failed: \"{path}\" was removed while the
// write looked at it". A path to one of the program's
// standard streams (paths::standard_stream: /dev/stdout, also when it is a file) fails "{op}
// failed: \"{path}\" is the program's standard output, not a file to replace" (standard input,
// standard error).
Status atomic_write_text(const FileSystem& fs, const Path& target, std::string_view text);
Status atomic_write_bytes(const FileSystem& fs, const Path& target, std::string_view bytes);

// "{op} failed: \"{path}\" is the program's standard output, not a file to replace" (or
// input, or error) for a path that leads to one of them (paths::standard_stream), which an
// operation that replaces or empties a file refuses; nothing for any other path.
std::optional<Error> standard_stream_refusal(std::string_view op, const Path& target);

// Reads a whole file. On failure `open_failed` tells which step failed. Opening never waits;
// reading a file that can keep its reader waiting (a pipe, a device) gives up after
// `wait_limit` with std::errc::timed_out, or with std::errc::interrupted when the calling
// thread's interruption check says so; with std::errc::bad_file_descriptor when the program
// closed the descriptor during a wait (its number, perhaps another file's now, is left open).
std::error_code read_file(const Path& path, std::string& out, bool& open_failed,
                          std::chrono::milliseconds wait_limit = FileSystem::kReadWaitLimit);

// What read_regular_file declined to read.
enum class Refusal { None, NotRegular, TooLarge };
// Reads a whole regular file of at most `max_bytes`, for callers that must neither wait on the
// path nor hold what it gives without bound. The kind and size are checked before the path is
// opened, so a file that is not regular (a socket, a terminal, a device) is never opened, and
// again on the opened descriptor, so nothing can be swapped in between; opening never waits.
// A path swapped after the first check for one that does not open as a file (a socket) is
// refused as it would have been before. A directory fails with EISDIR, as read_file's read
// does. Any other file that is not regular, or one past `max_bytes` (also one that grows past
// it while read), sets `refused` and leaves `out` empty.
std::error_code read_regular_file(const Path& path, size_t max_bytes, std::string& out, Refusal& refused);
}  // namespace ops

}  // namespace zolk::fs
