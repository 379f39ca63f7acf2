// AppBuilder::build.
#include "app/app_builder.h"

#include <filesystem>

#include "app/builtin_modules.h"
#include "app/module_sorter.h"

namespace zolk::app {

// Moving the state into a local and resetting the builder first leaves it empty before any step
// below can fail, so an error return still consumes the recorded paths, log settings and modules.
Result<AppRuntime> AppBuilder::build() {
  AppBuilder taken = std::move(*this);
  *this = AppBuilder();

  config::ConfigManager manager;
  // Explicit paths replace the defaults; with none, the four qrn files under the working
  // directory's config folder are added, and none at all if that directory cannot be read.
  if (!taken.config_paths_.empty()) {
    for (const std::string& path : taken.config_paths_) manager.add_file_source(path);
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec)
      for (const char* name : {"qrn.yaml", "qrn.yml", "qrn.toml", "qrn.json"}) manager.add_file_source(cwd / "config" / name);
  }
  manager.add_environment_source();
  if (Status s = manager.load(); !s.ok()) return std::move(s).error();
  config::Config store = manager.config();

  Result<fs::FileSystem> fs = project_file_system(store);
  if (!fs.ok()) return std::move(fs).error();
  // A set_log_config call wins over the log settings in the loaded configuration.
  log::LogConfig log_config = taken.log_config_ ? *taken.log_config_ : log::LogConfig::from_config(store);
  log::Logger logger(log_config, *fs);
  ServiceContext context(std::move(*fs), std::move(logger), std::move(manager), std::make_shared<hooks::HookBus>());

  // The two built-in modules join the user's list before sorting, so the dependency order covers
  // them too.
  taken.modules_.push_back(ModuleSlot{make_log_analytics_module()});
  taken.modules_.push_back(ModuleSlot{make_lifecycle_observer()});
  auto ordered = sort_modules(std::move(taken.modules_));
  if (!ordered.ok()) return std::move(ordered).error();
  return AppRuntime(std::move(context), std::move(*ordered));
}

}  // namespace zolk::app
