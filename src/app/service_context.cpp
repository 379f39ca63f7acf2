// Construction of service contexts.
#include "app/service_context.h"

#include <filesystem>

#include "core/os_error.h"

namespace zolk::app {

// The configuration manager is moved into a shared pointer, so copies of the context share one
// manager. The file-system record is held by value.
ServiceContext::ServiceContext(fs::FileSystem fs, log::Logger logger, config::ConfigManager config,
                               std::shared_ptr<hooks::HookBus> hooks,
                               std::optional<observability::MetricsRegistry> metrics_registry)
    : fs_(std::move(fs)),
      logger_(std::move(logger)),
      config_(std::make_shared<config::ConfigManager>(std::move(config))),
      hooks_(std::move(hooks)),
      metrics_registry_(std::move(metrics_registry)) {}

// The application directory is joined to the root with std::filesystem's operator/. A relative
// setting such as "data" gives <root>/data, while an absolute setting replaces the root entirely.
Result<fs::FileSystem> project_file_system(const config::Config& store) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::current_path(ec);
  if (ec) return Error::other("detect project root failed: " + os_error_text(ec));
  const std::string* configured = store.find("fs.app_data_root");
  std::filesystem::path app_data = configured ? root / *configured : root / ".qrn";
  return fs::FileSystem(std::move(root), std::move(app_data));
}

Result<ServiceContext> ServiceContext::new_default() {
  // The store is copied out of the manager once and is used for both the file-system record and
  // the logger settings.
  config::ConfigManager manager = config::ConfigManager::new_default();
  config::Config store = manager.config();
  Result<fs::FileSystem> fs = project_file_system(store);
  // If the root cannot be read, no logger is built and that error is returned as is.
  if (!fs.ok()) return std::move(fs).error();
  log::Logger logger(log::LogConfig::from_config(store), *fs);
  // The metrics registry parameter is left at its default, so the context carries none.
  return ServiceContext(std::move(*fs), std::move(logger), std::move(manager), std::make_shared<hooks::HookBus>());
}

}  // namespace zolk::app
