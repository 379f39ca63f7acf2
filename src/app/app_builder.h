// The application builder: configuration paths, log settings and module declarations
// recorded from Python, and `build`, which loads the configuration, sets up the file-system
// record, logger, hook bus and service context, appends the two built-in modules and orders
// every module by its dependencies. Covered by tests/python/test_runtime.py.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_runtime.h"
#include "log/log_config.h"

namespace zolk::app {

class AppBuilder {
 public:
  void add_config_path(std::string path) { config_paths_.push_back(std::move(path)); }
  void set_log_config(log::LogConfig config) { log_config_ = std::move(config); }
  void add_module(ModuleSlot slot) { modules_.push_back(std::move(slot)); }

  // Takes the whole recorded state (the builder is empty afterwards, whatever the outcome).
  Result<AppRuntime> build();

 private:
  std::vector<ModuleSlot> modules_;
  std::vector<std::string> config_paths_;
  std::optional<log::LogConfig> log_config_;
};

}  // namespace zolk::app
