// The log-analytics module: counts announcements by kind, phase and module, and writes the
// counts as pretty JSON to lifecycle_analytics.json in the `observability` directory.
#include <chrono>
#include <limits>
#include <map>

#include "app/builtin_modules.h"
#include "core/lock.h"
#include "app/service_context.h"

namespace zolk::app {

using hooks::HookKind;

namespace {

// The maps are keyed by kind name, phase label and module name.
struct AnalyticsState {
  std::map<std::string, uint64_t> per_kind, per_phase, per_module;
  uint64_t total_events = 0;
};

using SharedState = std::shared_ptr<GuardedLock<AnalyticsState>>;

Error poisoned() { return Error::other("analytics state poisoned"); }

// Returns an error to the hook bus when the lock is poisoned; total_events stops at the uint64
// maximum instead of wrapping, and an event without a phase or module is counted only by kind.
Status count_event(const SharedState& state, const hooks::HookEvent& e) {
  auto s = state->write_safe("analytics state");
  if (!s.ok()) return poisoned();
  if (s->total_events < std::numeric_limits<uint64_t>::max()) ++s->total_events;
  ++s->per_kind[std::string(hooks::hook_kind_name(e.kind))];
  if (e.phase) ++s->per_phase[std::string(hooks::phase_label(*e.phase))];
  if (e.module) ++s->per_module[*e.module];
  return {};
}

class LogAnalyticsModule final : public ServiceModule {
 public:
  std::string_view name() const override { return "ZOLK.LogAnalytics"; }
  bool is_critical() const override { return false; }

  // `analytics.enabled` off switches the module off; handlers are registered once per
  // module, so a later run does not count every announcement twice.
  Status init(ServiceContext& ctx) override {
    // Read on every init, with a missing key meaning on; handlers registered on an earlier run
    // stay registered and keep counting even when a later run switches the module off, which then
    // only skips the summary.
    enabled_ = ctx.config().config().get_bool("analytics.enabled").value_or(true);
    if (!enabled_ || registered_) return {};
    registered_ = true;
    for (size_t k = 0; k < hooks::kHookKindCount; ++k) {
      auto kind = static_cast<HookKind>(k);
      ctx.hooks().register_handler(kind, "qrn.analytics." + std::string(hooks::hook_kind_name(kind)),
                                   [state = state_](const ServiceContext&, const hooks::HookEvent& e) {
                                     return count_event(state, e);
                                   });
    }
    return {};
  }

  Status after_shutdown(ServiceContext& ctx) override {
    if (!enabled_) return {};
    nlohmann::json summary;
    {
      // The read lock is held only while the JSON is built and is released before the file write
      // and the log line; the timestamp is seconds since the epoch, clamped to 0 for a clock set
      // before it.
      auto s = state_->read_safe("analytics state");
      if (!s.ok()) return poisoned();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      summary = {{"per_kind", s->per_kind},
                 {"per_module", s->per_module},
                 {"per_phase", s->per_phase},
                 {"timestamp", secs < 0 ? 0 : secs},
                 {"total_events", s->total_events}};
    }
    auto path = fs::ops::category_dir(ctx.fs(), "observability") / "lifecycle_analytics.json";
    // A failed write becomes this phase's error, which the runtime logs and, since the module is
    // not critical, sets the module aside.
    if (Status s = ctx.fs().write_json(path, summary); !s.ok()) return s;
    (void)ctx.logger().log_message(log::LogLevel::Info, "ZOLK.LogAnalytics",
                                   "summary_path=" + fs::paths::to_text(path));
    return {};
  }

 private:
  SharedState state_ = std::make_shared<GuardedLock<AnalyticsState>>();
  bool enabled_ = true;
  bool registered_ = false;
};

}  // namespace

std::unique_ptr<ServiceModule> make_log_analytics_module() { return std::make_unique<LogAnalyticsModule>(); }

}  // namespace zolk::app
