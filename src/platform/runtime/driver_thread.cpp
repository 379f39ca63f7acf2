// The per-thread mark behind driver_thread.h.
#include "platform/runtime/driver_thread.h"

namespace zolk::platform {
namespace {

thread_local int t_depth = 0;

}  // namespace

DrivingRuntimeScope::DrivingRuntimeScope() { ++t_depth; }
DrivingRuntimeScope::~DrivingRuntimeScope() { --t_depth; }

bool thread_drives_runtime() { return t_depth > 0; }

}  // namespace zolk::platform
