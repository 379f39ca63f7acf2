// Path pieces by components (fs_path in file_system.h). std::filesystem's parent_path and
// filename treat trailing separators as an empty last component; the helper needs the
// component view: the parent of "a/b/" is "a", a bare name's parent is the empty path.
#include "fs/file_system.h"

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

}  // namespace zolk::fs::paths
