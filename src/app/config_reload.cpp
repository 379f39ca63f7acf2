// The ConfigReload announcement a manager makes after each file source, installed as its
// reload callback. Covered by tests/native/app/config_reload_test.cpp.
#include "app/config_reload.h"

#include <filesystem>

#include "app/service_context.h"

namespace zolk::app {

using hooks::HookKind;

namespace {

// The working directory as project root with ".qrn" below it; an empty root when the
// working directory cannot be read.
fs::FileSystem working_directory_fs() {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::current_path(ec);
  if (ec) root.clear();
  return fs::FileSystem(std::move(root));
}

// Only reached when the default context cannot be made, i.e. the working directory is gone.
ServiceContext fallback_context() {
  Result<fs::FileSystem> fs = fs::FileSystem::new_auto_root();
  fs::FileSystem record = fs.ok() ? std::move(*fs) : working_directory_fs();
  log::Logger logger(log::LogConfig(), working_directory_fs());
  return ServiceContext(std::move(record), std::move(logger), config::ConfigManager(),
                        std::make_shared<hooks::HookBus>());
}

void announce_config_reload(const hooks::HookBus& bus) {
  Result<ServiceContext> made = ServiceContext::new_default();
  ServiceContext ctx = made.ok() ? std::move(*made) : fallback_context();
  (void)bus.emit_with(HookKind::ConfigReload, ctx, std::string("config_manager"), std::nullopt);
}

}  // namespace

void announce_reloads_on(config::ConfigManager& manager, std::shared_ptr<hooks::HookBus> bus) {
  manager.set_reload_callback([bus = std::move(bus)] { announce_config_reload(*bus); });
}

}  // namespace zolk::app
