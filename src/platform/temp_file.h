// Temporary files beside a target that no other writer, thread or process, can pick at the
// same time: the name holds the process id, the thread id and a random part from the CSPRNG
// (another user who watches the names made in a shared folder cannot tell the next one and
// make it first), and the file is created exclusively; and the rename that puts a file in place
// only where no other is. Covered by tests/native/platform/temp_file_test.cpp.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zolk::platform {

// ".tmp_{pid}_{tid}_{16 hex digits}_{name}", at most `name_max` bytes: a `name` too long for
// the rest is cut short at its end (never inside a UTF-8 sequence), or left out, so that a
// target whose own name is as long as a name may be still has a temporary file. What comes
// before it is never cut: the name stays unique and unguessable.
std::string unique_temp_name(std::string_view name, size_t name_max = NAME_MAX);

// Creates a new empty file in `dir` under a unique_temp_name for `name` (write-only, `mode`
// before the umask, close-on-exec), as long as `dir`'s file system lets a name be
// (_PC_NAME_MAX; NAME_MAX when it does not say), and sets `path` to it. Returns the descriptor,
// or -1 with errno set; an existing file of the same name is never opened.
int create_unique_temp(const std::filesystem::path& dir, std::string_view name, std::filesystem::path& path,
                       mode_t mode);

// Renames `from` to `to` unless something is at `to` (a file, a link, anything): then
// std::errc::file_exists, and nothing moves. Atomic where the file system can refuse a
// replacing rename (renameat2's RENAME_NOREPLACE); on one that cannot (EINVAL; ENOSYS on a
// system without renameat2), a look just before a plain rename stands in, and what is made in
// between is replaced.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zolk::platform
