// The two modules every application gets behind its own: the lifecycle observer, which
// logs each announcement, and the log-analytics module, which counts announcements and
// writes lifecycle_analytics.json at shutdown. Covered by tests/python/test_runtime.py.
#pragma once

#include <memory>

#include "app/module.h"

namespace zolk::app {

std::unique_ptr<ServiceModule> make_lifecycle_observer();
std::unique_ptr<ServiceModule> make_log_analytics_module();

}  // namespace zolk::app
