// The lifecycle observer: one "kind=.. module=.. phase=.." line per announcement.
#include <fmt/format.h>

#include "app/builtin_modules.h"
#include "app/service_context.h"
#include "platform/text.h"

namespace zolk::app {

using hooks::HookKind;

namespace {

class LifecycleObserver final : public ServiceModule {
 public:
  std::string_view name() const override { return "ZOLK.LifecycleObserver"; }
  bool is_critical() const override { return false; }

  // Registers once per module: the runtime may call init again on a later run.
  Status init(ServiceContext& ctx) override {
    if (registered_) return {};
    registered_ = true;
    for (size_t k = 0; k < hooks::kHookKindCount; ++k) {
      auto kind = static_cast<HookKind>(k);
      ctx.hooks().register_handler(kind, "qrn.lifecycle." + platform::ascii_lower(hooks::hook_kind_name(kind)),
                                   log_event);
    }
    return {};
  }

 private:
  static Status log_event(const ServiceContext& ctx, const hooks::HookEvent& e) {
    std::string message = fmt::format("kind={} module={} phase={}", hooks::hook_kind_name(e.kind),
                                      e.module.value_or("-"), e.phase ? hooks::phase_label(*e.phase) : "-");
    (void)ctx.logger().log_message(log::LogLevel::Info, "ZOLK.Lifecycle", message);
    return {};
  }

  bool registered_ = false;
};

}  // namespace

std::unique_ptr<ServiceModule> make_lifecycle_observer() { return std::make_unique<LifecycleObserver>(); }

}  // namespace zolk::app
