// The lifecycle driver with modules that record their phases and fail on demand, and a hook
// handler that records every announcement.
#include "app/app_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/runtime/loop.h"

namespace zolk::app {
namespace {

using Log = std::vector<std::string>;

// One probe's behaviour: the name used in phase and event lines, the critical flag, whether it
// becomes an AsyncProbe, and the single phase whose step returns an error.
struct Script {
  std::string name;
  bool critical = false;
  bool async = false;
  std::optional<hooks::ModulePhase> fail_at = std::nullopt;
};

// Gives the labels seen in the expected logs, such as "init" or "async_start".
std::string phase_text(hooks::ModulePhase p) { return std::string(hooks::phase_label(p)); }

// Logs each phase it is asked to run and fails the one its script names.
struct Recorder {
  Script s;
  Log* log;
  // The phase is logged before the failure check, so a failing phase still shows in the log (as
  // "S.init" does below); an empty fail_at never equals a phase, so such a script never fails.
  Status step(hooks::ModulePhase p) const {
    log->push_back(s.name + "." + phase_text(p));
    if (s.fail_at == p) return Error::other(s.name + " failed");
    return {};
  }
};

// Each of the seven sync lifecycle calls ignores the context and reports its phase through the
// recorder.
class SyncProbe final : public ServiceModule {
 public:
  SyncProbe(Script s, Log* log) : r_{std::move(s), log} {}
  std::string_view name() const override { return r_.s.name; }
  bool is_critical() const override { return r_.s.critical; }
  Status init(ServiceContext&) override { return step(hooks::ModulePhase::Init); }
  Status before_start(ServiceContext&) override { return step(hooks::ModulePhase::BeforeStart); }
  Status start(ServiceContext&) override { return step(hooks::ModulePhase::Start); }
  Status after_start(ServiceContext&) override { return step(hooks::ModulePhase::AfterStart); }
  Status before_shutdown(ServiceContext&) override { return step(hooks::ModulePhase::BeforeShutdown); }
  Status shutdown(ServiceContext&) override { return step(hooks::ModulePhase::Shutdown); }
  Status after_shutdown(ServiceContext&) override { return step(hooks::ModulePhase::AfterShutdown); }

 private:
  Status step(hooks::ModulePhase p) const { return r_.step(p); }
  Recorder r_;
};

// Priority 0 and no dependencies leave the order among async modules to the runtime: the first
// test expects Q before R at start and R before Q at shutdown.
class AsyncProbe final : public AsyncServiceModule {
 public:
  AsyncProbe(Script s, Log* log) : r_{std::move(s), log} {}
  std::string_view name() const override { return r_.s.name; }
  bool is_critical() const override { return r_.s.critical; }
  int32_t priority() const override { return 0; }
  std::vector<std::string_view> dependencies() const override { return {}; }
  Task<Status> init(ServiceContext&) override { co_return step(hooks::ModulePhase::AsyncInit); }
  Task<Status> before_start(ServiceContext&) override { co_return step(hooks::ModulePhase::AsyncBeforeStart); }
  Task<Status> start(ServiceContext&) override { co_return step(hooks::ModulePhase::AsyncStart); }
  Task<Status> after_start(ServiceContext&) override { co_return step(hooks::ModulePhase::AsyncAfterStart); }
  Task<Status> before_shutdown(ServiceContext&) override { co_return step(hooks::ModulePhase::AsyncBeforeShutdown); }
  Task<Status> shutdown(ServiceContext&) override { co_return step(hooks::ModulePhase::AsyncShutdown); }
  Task<Status> after_shutdown(ServiceContext&) override { co_return step(hooks::ModulePhase::AsyncAfterShutdown); }

 private:
  Status step(hooks::ModulePhase p) const { return r_.step(p); }
  Recorder r_;
};

class RuntimeTest : public ::testing::Test {
 protected:
  // Builds a runtime with console and file logging off, rooted at the temp directory, with one
  // "probe" handler per hook kind and one probe per script in script order.
  AppRuntime make(std::vector<Script> scripts) {
    log::LogConfig quiet;
    quiet.console_enabled = quiet.file_enabled = false;
    auto root = std::filesystem::temp_directory_path();
    ServiceContext ctx(fs::FileSystem(root), log::Logger(quiet, fs::FileSystem(root)), config::ConfigManager(), std::make_shared<hooks::HookBus>());
    for (size_t k = 0; k < hooks::kHookKindCount; ++k) {
      // Each event becomes its kind name, plus " module/phase" when it names a module; the phase
      // is dereferenced unchecked whenever a module is present. The line matching fail_event is
      // refused.
      ctx.hooks().register_handler(static_cast<hooks::HookKind>(k), "probe", [this](const ServiceContext&, const hooks::HookEvent& e) {
        std::string line(hooks::hook_kind_name(e.kind));
        if (e.module) line += " " + *e.module + "/" + phase_text(*e.phase);
        events.push_back(line);
        if (fail_event == line) return Status(Error::other("handler refused " + line));
        return Status();
      });
    }
    std::vector<ModuleSlot> slots;
    for (Script& s : scripts) {
      if (s.async) slots.push_back(ModuleSlot{std::make_unique<AsyncProbe>(s, &phases)});
      else slots.push_back(ModuleSlot{std::make_unique<SyncProbe>(s, &phases)});
    }
    return AppRuntime(std::move(ctx), std::move(slots));
  }

  // The main body returns success at once, so a run goes straight from start-up to shutdown; the
  // runtime is const and may be run again.
  static Status run(const AppRuntime& rt) {
    return platform::runtime::block_on(rt.run([]() -> Task<Status> { co_return Status{}; }));
  }

  // events holds the hook lines from the handlers, phases the recorder lines from the probes.
  Log events, phases;
  std::string fail_event;
};

// Sync modules get their own Before/After start pair, then the async ones get a second pair;
// shutdown repeats this with the sync group first. Module phases are announced under the enclosing
// Before kind.
TEST_F(RuntimeTest, FirstRunAnnouncesEveryPhaseInOrder) {
  auto rt = make({{.name = "P"}, {.name = "Q", .async = true}, {.name = "R", .async = true}});
  ASSERT_TRUE(run(rt).ok());
  Log expected = {
      "Startup", "BeforeModulesInit", "BeforeModulesInit P/init", "AfterModulesInit", "BeforeModulesStart",
      "BeforeModulesStart P/before_start", "BeforeModulesStart P/start", "BeforeModulesStart P/after_start",
      "AfterModulesStart",
      "BeforeModulesStart Q/async_init", "BeforeModulesStart Q/async_before_start", "BeforeModulesStart Q/async_start",
      "BeforeModulesStart Q/async_after_start",
      "BeforeModulesStart R/async_init", "BeforeModulesStart R/async_before_start", "BeforeModulesStart R/async_start",
      "BeforeModulesStart R/async_after_start",
      "AfterModulesStart", "BeforeModulesShutdown",
      "BeforeModulesShutdown P/before_shutdown", "BeforeModulesShutdown P/shutdown",
      "BeforeModulesShutdown P/after_shutdown", "AfterModulesShutdown", "BeforeModulesShutdown",
      "BeforeModulesShutdown R/async_before_shutdown", "BeforeModulesShutdown R/async_shutdown",
      "BeforeModulesShutdown R/async_after_shutdown",
      "BeforeModulesShutdown Q/async_before_shutdown", "BeforeModulesShutdown Q/async_shutdown",
      "BeforeModulesShutdown Q/async_after_shutdown", "AfterModulesShutdown", "Shutdown"};
  EXPECT_EQ(events, expected);
}

// Neither module is critical, so both failures leave the run successful; neither runs any phase
// after its failing one.
TEST_F(RuntimeTest, NonCriticalFailureSetsTheModuleAsideForGood) {
  auto rt = make({{.name = "Q", .async = true, .fail_at = hooks::ModulePhase::AsyncStart},
                  {.name = "S", .fail_at = hooks::ModulePhase::Init}});
  ASSERT_TRUE(run(rt).ok());
  EXPECT_EQ(phases, (Log{"S.init", "Q.async_init", "Q.async_before_start", "Q.async_start"}));
  // Q appears in no event at all, not even for the phases it did run.
  for (const auto& e : events) EXPECT_EQ(e.find(" Q/"), std::string::npos) << e;

  phases.clear();
  // A second run of the same runtime runs no phase of either module: both stay set aside. The
  // front() is only streamed when the check fails, when the log is not empty.
  ASSERT_TRUE(run(rt).ok());
  EXPECT_TRUE(phases.empty()) << phases.front();
}

// A critical async module failing its first phase ends the run with its own error; the last event
// is the sync group's AfterModulesStart, and P runs no shutdown phase.
TEST_F(RuntimeTest, CriticalFailureEndsTheRunBeforeShutdown) {
  auto rt = make({{.name = "P"}, {.name = "C", .critical = true, .async = true, .fail_at = hooks::ModulePhase::AsyncInit}});
  Status s = run(rt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "C failed");
  EXPECT_EQ(events.back(), "AfterModulesStart");
  EXPECT_EQ(phases, (Log{"P.init", "P.before_start", "P.start", "P.after_start", "C.async_init"}));
}

TEST_F(RuntimeTest, OnlyTheFirstShutdownAnnouncementMayFail) {
  auto rt = make({{.name = "P"}});
  // Both BeforeModulesShutdown announcements, the sync group's and the async group's, match this
  // line, so the handler refuses each.
  fail_event = "BeforeModulesShutdown";
  Status s = run(rt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "handler refused BeforeModulesShutdown");
  // The first one was ignored: P's shutdown phases ran before the second one failed.
  EXPECT_EQ(phases.back(), "P.after_shutdown");
}

}  // namespace
}  // namespace zolk::app
