// The ConfigReload announcement a manager makes after each file source, installed as its
// reload callback. Covered by tests/native/app/config_reload_test.cpp.
#include "app/config_reload.h"

#include <filesystem>

#include "app/service_context.h"

namespace zolk {
namespace {

// The working directory as project root with ".qrn" below it; an empty root when the
// working directory cannot be read.
FileSystem working_directory_fs() {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::current_path(ec);
  if (ec) root.clear();
  return FileSystem(std::move(root));
}

// Only reached when the default context cannot be made, i.e. the working directory is gone.
ServiceContext fallback_context() {
  Result<FileSystem> fs = FileSystem::new_auto_root();
  FileSystem record = fs.ok() ? std::move(*fs) : working_directory_fs();
  Logger logger(LogConfig(), working_directory_fs());
  return ServiceContext(std::move(record), std::move(logger), ConfigManager(), std::make_shared<HookBus>());
}

void announce_config_reload(const HookBus& bus) {
  Result<ServiceContext> made = ServiceContext::new_default();
  ServiceContext ctx = made.ok() ? std::move(*made) : fallback_context();
  (void)bus.emit_with(HookKind::ConfigReload, ctx, std::string("config_manager"), std::nullopt);
}

}  // namespace

void announce_reloads_on(ConfigManager& manager, std::shared_ptr<HookBus> bus) {
  manager.set_reload_callback([bus = std::move(bus)] { announce_config_reload(*bus); });
}

}  // namespace zolk
