// Internal to src/fs: the steps of an append that FileSystem::append_text and the pipes held
// open for log writers (held_pipes.h) share, so that both wait for a file's lock the same way
// and word their failures alike. Defined in file_system.cpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/error.h"
#include "fs/waiting_io.h"

namespace zolk::fs::append_internal {

enum class LockWait { Locked, Unlockable, TimedOut, Interrupted };

// Takes the file's advisory lock (flock), retrying until `deadline`; Unlockable where the file
// system cannot lock, and the append goes on unlocked.
LockWait lock_for_append(int fd, waiting_io::Deadline deadline);
void unlock_after_append(int fd);

// "append_text lock failed: ..." for a lock not had (TimedOut or Interrupted) within `limit`.
Error lock_failure(LockWait wait, const std::filesystem::path& path, std::chrono::milliseconds limit);
// "append_text open failed: ...", a FIFO that nobody has open named as "... has no reader".
Error open_failure(const std::filesystem::path& path, int err);
// "append_text write failed: ...", a pipe or device that took no more named with `limit`.
Error write_failure(const std::filesystem::path& path, const std::error_code& ec, std::chrono::milliseconds limit);

}  // namespace zolk::fs::append_internal
