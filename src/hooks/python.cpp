// The Python face of the hook bus, hook kinds, module phases and the event record. Python
// can make a bus but neither register on it nor emit: the runtime owns both.
#include <memory>

#include "hooks/hooks.h"
#include "py/bind/bind.h"

namespace zolk {

void bind_hooks(py::Registry& r) {
  r.cls<std::shared_ptr<hooks::HookBus>>("ZOLKHookBus",
                                  "Hook bus for registering and emitting hooks. Handlers are registered by "
                                  "the library's own modules; Python code can only create a bus.")
      .init("ZOLKHookBus()", [] { return std::make_shared<hooks::HookBus>(); });
  r.cls<hooks::HookEvent>("ZOLKHookEvent", "Hook event structure. It carries a hook kind, an optional module name and an "
                                    "optional module phase.");
  r.enumeration<hooks::HookKind>("ZOLKHookKind", "Hook kind definition. The application events announced on the bus.",
                          {"Startup", "Shutdown", "BeforeModulesInit", "AfterModulesInit", "BeforeModulesStart",
                           "AfterModulesStart", "BeforeModulesShutdown", "AfterModulesShutdown", "ConfigReload"});
  r.enumeration<hooks::ModulePhase>(
      "ZOLKModulePhase", "Module lifecycle phase definition. Seven synchronous phases, then their asynchronous "
                         "counterparts.",
      {"Init", "BeforeStart", "Start", "AfterStart", "BeforeShutdown", "Shutdown", "AfterShutdown", "AsyncInit",
       "AsyncBeforeStart", "AsyncStart", "AsyncAfterStart", "AsyncBeforeShutdown", "AsyncShutdown",
       "AsyncAfterShutdown"});
}

}  // namespace zolk
