// The service context: what every module phase and hook handler gets. It bundles the
// project's file-system record, the logger, the configuration manager, the hook bus and an
// optional metrics registry. Copies copy the record and share everything else.
// Covered by tests/python/test_context.py and tests/native/app/config_reload_test.cpp.
#pragma once

#include <memory>

#include "config/config.h"
#include "core/error.h"
#include "fs/file_system.h"
#include "hooks/hooks.h"
#include "log/logger.h"
#include "observability/metrics.h"

namespace zolk::app {

class ServiceContext {
 public:
  ServiceContext(fs::FileSystem fs, log::Logger logger, config::ConfigManager config,
                 std::shared_ptr<hooks::HookBus> hooks,
                 std::optional<observability::MetricsRegistry> metrics_registry = std::nullopt);

  // Default configuration sources, loaded (a failed load leaves the store empty); the
  // project directories from the working directory and `fs.app_data_root`; a logger with
  // the `log.` settings; an empty hook bus; no metrics registry.
  static Result<ServiceContext> new_default();

  const fs::FileSystem& fs() const { return fs_; }
  const log::Logger& logger() const { return logger_; }
  const config::ConfigManager& config() const { return *config_; }
  // The bus locks for itself, so registering through a shared context is safe.
  hooks::HookBus& hooks() const { return *hooks_; }
  const std::shared_ptr<hooks::HookBus>& hooks_handle() const { return hooks_; }
  // A registry is a handle: copies share its metrics.
  const std::optional<observability::MetricsRegistry>& metrics_registry() const { return metrics_registry_; }

 private:
  fs::FileSystem fs_;
  log::Logger logger_;
  std::shared_ptr<config::ConfigManager> config_;
  std::shared_ptr<hooks::HookBus> hooks_;
  std::optional<observability::MetricsRegistry> metrics_registry_;
};

// The project's file-system record for the working directory: the application directory
// is `fs.app_data_root` from `store` (".qrn" when absent) joined to it. Fails with
// "detect project root failed: {}" when the working directory cannot be read.
Result<fs::FileSystem> project_file_system(const config::Config& store);

}  // namespace zolk::app
