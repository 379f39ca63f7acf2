// The ConfigReload announcement of a configuration manager that loads with a hook bus. The
// manager knows only a callback; this is the application layer's callback, which needs the
// whole service context. Covered by tests/native/app/config_reload_test.cpp.
#pragma once

#include <memory>

#include "config/config.h"
#include "hooks/hooks.h"

namespace zolk::app {

// From now on, every file source `manager` (and copies made from it afterwards) loads is
// announced on `bus` as ConfigReload, module "config_manager", no phase: a fresh default
// service context (or, when that cannot be made, one from the working directory and default
// settings) goes to the handlers, and their result is discarded.
void announce_reloads_on(config::ConfigManager& manager, std::shared_ptr<hooks::HookBus> bus);

}  // namespace zolk::app
