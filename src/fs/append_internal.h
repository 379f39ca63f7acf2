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

enum class LockWait { Locked, Unlockable, TimedOut, Interrupted, Lost };

// Takes the file's advisory lock (flock) on `fd`, open on `id`, retrying until `deadline`;
// Unlockable where the file system cannot lock, and the append goes on unlocked. Lost when,
// after a pause, the descriptor is no longer open on `id`: the program closed it meanwhile, and
// it must be neither written nor closed.
LockWait lock_for_append(int fd, waiting_io::FileId id, waiting_io::Deadline deadline);
void unlock_after_append(int fd);
// Whether the append goes on after the lock's wait.
inline bool may_append(LockWait wait) { return wait == LockWait::Locked || wait == LockWait::Unlockable; }

// "append_text lock failed: ..." for a lock not had (TimedOut, Interrupted or Lost) within
// `limit`.
Error lock_failure(LockWait wait, const std::filesystem::path& path, std::chrono::milliseconds limit);
// "append_text open failed: ...", a FIFO that nobody has open named as "... has no reader".
Error open_failure(const std::filesystem::path& path, int err);
// "append_text write failed: ...", a pipe or device that took no more named with `limit`, a
// descriptor the program closed during a wait named as such.
Error write_failure(const std::filesystem::path& path, const std::error_code& ec, std::chrono::milliseconds limit);

}  // namespace zolk::fs::append_internal
