// Path pieces by components (fs_path in file_system.h), the walk along symbolic links, the
// links and files another user planted in a sticky folder, and the paths that name one of the
// process's standard streams. std::filesystem's parent_path and filename treat trailing
// separators as an empty last component; the helper needs the component view: the parent of
// "a/b/" is "a", a bare name's parent is the empty path.
#include "fs/file_system.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace zolk::fs::paths {
namespace {

// The path text without trailing separators and trailing "." components; "/" stays "/".
std::string_view trimmed(std::string_view s) {
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
      s.remove_suffix(1);
      continue;
    }
    return s;
  }
}

bool is_root(std::string_view s) { return !s.empty() && s.find_first_not_of('/') == std::string_view::npos; }

// As many links as the kernel follows in one path before it gives up (ELOOP).
constexpr int kMaxLinksFollowed = 40;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_file(const Path& a, const char* b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b, &sb) == 0 && same_file(sa, sb);
}

// Whether `id` names a thread of this process, its first (the process's own id) among them.
bool is_own_thread(std::string_view id) {
  if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) return false;
  struct stat st;
  return ::stat(("/proc/self/task/" + std::string(id)).c_str(), &st) == 0;
}

// Whether `dir` is /proc/<tid>/fd or /proc/<tid>/task/<tid>/fd for threads of this process. The
// kernel serves /proc/<tid> for every thread, though /proc lists only processes, and those are
// not the directories /proc/self and /proc/self/task/<tid> name (other inodes): the threads are
// told by their numbers, in the path as the kernel resolves it.
bool is_own_thread_fd_dir(const Path& dir) {
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return false;
  std::string_view at = real;
  constexpr std::string_view kProc = "/proc/", kFd = "/fd", kTask = "/task/";
  if (!at.starts_with(kProc) || !at.ends_with(kFd)) return false;
  at = at.substr(kProc.size(), at.size() - kProc.size() - kFd.size());  // "<tid>" or "<tid>/task/<tid>"
  const size_t slash = at.find('/');
  if (slash == std::string_view::npos) return is_own_thread(at);
  const std::string_view rest = at.substr(slash);
  return rest.starts_with(kTask) && is_own_thread(at.substr(0, slash)) && is_own_thread(rest.substr(kTask.size()));
}

// Whether `dir` is this process's descriptor directory, by whatever name: the process's
// (/proc/self/fd, /proc/<pid>/fd, /dev/fd) or one of its threads' (/proc/thread-self/fd,
// /proc/<pid>/task/<tid>/fd, /proc/<tid>/fd, /proc/<tid>/task/<tid>/fd), which share its
// descriptors.
bool is_own_fd_dir(const Path& dir) {
  if (same_file(dir, "/proc/self/fd") || same_file(dir, "/proc/thread-self/fd")) return true;
  if (file_name(dir) == "fd" && same_file(dir / ".." / "..", "/proc/self/task")) return true;
  return is_own_thread_fd_dir(dir);
}

// The descriptor 0, 1 or 2 that `path` names directly in the process's descriptor directory. Its
// name is the number as the kernel spells it ("01" names nothing there).
std::optional<int> names_standard_stream(const Path& path) {
  std::optional<std::string> name = file_name(path);
  if (!name || name->size() != 1 || (*name)[0] < '0' || (*name)[0] > '2') return std::nullopt;
  std::optional<Path> dir = parent(path);
  if (!dir || !is_own_fd_dir(dir->empty() ? Path(".") : *dir)) return std::nullopt;
  return (*name)[0] - '0';
}

}  // namespace

std::optional<Path> parent(const Path& p) {
  std::string_view s = trimmed(p.native());
  if (s.empty() || is_root(s)) return std::nullopt;
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return Path();
  std::string_view head = s.substr(0, slash);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  if (head.empty()) return Path("/");
  return Path(std::string(head));
}

std::optional<std::string> file_name(const Path& p) {
  std::string_view s = trimmed(p.native());
  if (s.empty() || is_root(s)) return std::nullopt;
  size_t slash = s.rfind('/');
  std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last == ".." || last == "." || last.empty()) return std::nullopt;
  return std::string(last);
}

std::string to_text(const Path& p) { return p.native(); }

namespace {

// The category of planted_link() and planted_file(): its messages are the reasons an atomic
// write gives.
class PlantedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "zolk.planted"; }
  std::string message(int code) const override {
    return code == kLink ? "a link in a sticky world-writable folder owned by another user; not followed"
                         : "a file in a sticky world-writable folder owned by another user; not replaced";
  }
  static constexpr int kLink = 1, kFile = 2;
};

// A namespace-scope object rather than a function's static, whose one-time guard a fork could
// copy held.
const PlantedCategory kPlantedCategory;

// `planted` when `path`, whose lstat is `st`, is in a sticky world-writable folder (/tmp) and
// owned neither by the process's user nor by the folder's owner: another user may have put it
// there first, a link to lead the process's write to a file of the process's (#63), a file to
// read what the process writes into it. The kernel refuses to follow such a link where
// fs.protected_symlinks is set, and to open such a file with O_CREAT where fs.protected_regular
// is, but not to rename over it; this holds whatever the machine's settings. A folder that
// cannot be looked at gives its failure.
std::error_code planted_by_another_user(const Path& path, const struct stat& st, std::error_code planted) {
  if (st.st_uid == ::geteuid()) return {};
  const Path folder = parent(path).value_or(Path());
  struct stat dir;
  if (::stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return {errno, std::generic_category()};
  constexpr mode_t kStickyShared = S_ISVTX | S_IWOTH;
  if ((dir.st_mode & kStickyShared) != kStickyShared || dir.st_uid == st.st_uid) return {};
  return planted;
}

// Whether a walk applies the kernel's rule for links in sticky world-writable folders: a walk
// that only looks (standard_stream) follows every link the kernel could.
enum class PlantedLinks { Followed, Refused };

// follow_links, stopping early at a path `stop` says so of.
std::error_code follow_links_until(Path& path, bool& found, struct stat& st,
                                   const std::function<bool(const Path&)>& stop, PlantedLinks planted) {
  for (int followed = 0;; ++followed) {
    found = false;
    if (stop && stop(path)) return {};
    found = ::lstat(path.c_str(), &st) == 0;
    if (!found || !S_ISLNK(st.st_mode)) return {};
    if (planted == PlantedLinks::Refused) {
      if (std::error_code ec = planted_by_another_user(path, st, planted_link())) return ec;
    }
    if (followed == kMaxLinksFollowed) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    char to[PATH_MAX];  // a link of /proc reports no size: read what a path can hold
    ssize_t n = ::readlink(path.c_str(), to, sizeof to);
    if (n < 0) return {errno, std::generic_category()};
    if (size_t(n) == sizeof to) return std::make_error_code(std::errc::filename_too_long);
    path = parent(path).value_or(Path()) / Path(std::string(to, size_t(n)));
  }
}

}  // namespace

std::error_code planted_link() { return {PlantedCategory::kLink, kPlantedCategory}; }
std::error_code planted_file() { return {PlantedCategory::kFile, kPlantedCategory}; }
bool is_planted(const std::error_code& ec) { return ec.category() == kPlantedCategory; }

std::error_code check_not_planted_file(const Path& path, const struct stat& st) {
  return planted_by_another_user(path, st, planted_file());
}

std::error_code follow_links(Path& path, bool& found, struct stat& st) {
  return follow_links_until(path, found, st, nullptr, PlantedLinks::Refused);
}

// Each link is looked at before it is followed: a descriptor's link reads as the file it is
// open on ("/tmp/out.txt", "pipe:[123]"), never as the descriptor.
std::optional<int> standard_stream(const Path& path) {
  if (has_nul(path)) return std::nullopt;
  std::optional<int> stream;
  Path at = path;
  bool found;
  struct stat st;
  (void)follow_links_until(
      at, found, st, [&](const Path& p) { return (stream = names_standard_stream(p)).has_value(); },
      PlantedLinks::Followed);
  return stream;
}

}  // namespace zolk::fs::paths
