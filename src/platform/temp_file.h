// Temporary files beside a target that no other writer, thread or process, can pick at the
// same time: the name holds the process id, the thread id and a random part, and the file is
// created exclusively. Covered by tests/native/platform/temp_file_test.cpp.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zolk::platform {

// ".tmp_{pid}_{tid}_{16 hex digits}_{name}".
std::string unique_temp_name(std::string_view name);

// Creates a new empty file in `dir` under a unique_temp_name for `name` (write-only, `mode`
// before the umask, close-on-exec) and sets `path` to it. Returns the descriptor, or -1 with
// errno set; an existing file of the same name is never opened.
int create_unique_temp(const std::filesystem::path& dir, std::string_view name, std::filesystem::path& path,
                       mode_t mode);

}  // namespace zolk::platform
