// Which threads are driving asynchronous tasks at the moment. A runtime marks a thread for
// as long as it drives tasks on it (a block-on call, a worker thread); a blocking facade
// call asks first and refuses to block such a thread, which would stall or deadlock the
// very tasks it waits for. Covered by tests/native/module_rpc/module_rpc_test.cpp.
#pragma once

#include <string_view>

namespace zolk::platform {

// The refusal's text for a blocking call made on a marked thread.
inline constexpr std::string_view kCannotBlockInRuntime =
    "Cannot block the current thread from within a runtime. This happens because a function attempted to "
    "block the current thread while the thread is being used to drive asynchronous tasks.";

// Marks the calling thread while it lives; scopes nest.
class DrivingRuntimeScope {
 public:
  DrivingRuntimeScope();
  ~DrivingRuntimeScope();
  DrivingRuntimeScope(const DrivingRuntimeScope&) = delete;
  DrivingRuntimeScope& operator=(const DrivingRuntimeScope&) = delete;
};

bool thread_drives_runtime();

}  // namespace zolk::platform
