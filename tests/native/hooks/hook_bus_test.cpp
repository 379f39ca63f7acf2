// The hook bus: order of handlers, the first failure ending an emission, the event's module
// and phase, and registration from inside a running emission.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/service_context.h"
#include "hooks/hooks.h"

namespace zolk::hooks {
namespace {

// Fixture whose context owns a fresh HookBus; bus_ is a reference into that context, so ctx_ must
// stay declared above it, because members are built in declaration order and ctx_.hooks() needs a
// built ctx_.
class HookBusTest : public ::testing::Test {
 protected:
  // Console and file output both off, so the logger inside the context writes nothing during a
  // test.
  static log::LogConfig quiet() {
    log::LogConfig c;
    c.console_enabled = c.file_enabled = false;
    return c;
  }
  HookHandler record(std::string name, Status result = {}) {
    return [this, name, result](const app::ServiceContext&, const HookEvent& e) {
      calls_.push_back(name + ":" + std::string(hook_kind_name(e.kind)) + ":" + e.module.value_or("<none>") + ":" +
                       (e.phase ? std::string(phase_label(*e.phase)) : "<none>"));
      return result;
    };
  }

  // The bus goes in as a shared_ptr, so a copy of the context reaches the same bus.
  app::ServiceContext ctx_{fs::FileSystem("/nonexistent"), log::Logger(quiet(), fs::FileSystem("/nonexistent")), config::ConfigManager(),
                      std::make_shared<HookBus>()};
  HookBus& bus_ = ctx_.hooks();
  std::vector<std::string> calls_;
};

// Handlers of one kind run in the order they were registered. A repeated id adds a second handler
// instead of replacing the first, and handlers of other kinds are never called.
TEST_F(HookBusTest, HandlersOfTheKindRunInRegistrationOrder) {
  bus_.register_handler(HookKind::Startup, "a", record("a"));
  bus_.register_handler(HookKind::Shutdown, "other", record("other"));
  bus_.register_handler(HookKind::Startup, "a", record("a-again"));  // same id: both kept
  bus_.register_handler(HookKind::Startup, "b", record("b"));
  // The arguments are the kind, the context handed to handlers, the event's module and the event's
  // phase.
  ASSERT_TRUE(bus_.emit_with(HookKind::Startup, ctx_, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(calls_, (std::vector<std::string>{"a:Startup:<none>:<none>", "a-again:Startup:<none>:<none>",
                                              "b:Startup:<none>:<none>"}));
  // Cleared so that the following checks see only calls made from here on.
  calls_.clear();
  // Nobody registered for these: nothing is called and the emission succeeds.
  EXPECT_TRUE(bus_.emit_with(HookKind::ConfigReload, ctx_, "config_manager", std::nullopt).ok());
  EXPECT_TRUE(bus_.emit_with(HookKind::AfterModulesInit, ctx_, std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(calls_.empty());
}

// Handlers run until the first failing one: "first" and "second" are recorded and "third" never
// runs. The emission returns the second handler's error, not the third's.
TEST_F(HookBusTest, TheFirstFailureEndsTheEmission) {
  bus_.register_handler(HookKind::Startup, "first", record("first"));
  bus_.register_handler(HookKind::Startup, "second", record("second", Error::other("second failed")));
  bus_.register_handler(HookKind::Startup, "third", record("third", Error::other("third failed")));
  Status s = bus_.emit_with(HookKind::Startup, ctx_, std::nullopt, std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Other);
  EXPECT_EQ(s.error().display(), Error::other("second failed").display());
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(HookBusTest, EmptyModuleAndPhaseReachHandlersAsGiven) {
  bus_.register_handler(HookKind::BeforeModulesStart, "r", record("r"));
  ASSERT_TRUE(bus_.emit_with(HookKind::BeforeModulesStart, ctx_, "", std::nullopt).ok());
  ASSERT_TRUE(bus_.emit_with(HookKind::BeforeModulesStart, ctx_, std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(bus_.emit_with(HookKind::BeforeModulesStart, ctx_, "db", ModulePhase::AsyncAfterShutdown).ok());
  EXPECT_EQ(calls_, (std::vector<std::string>{"r:BeforeModulesStart::<none>", "r:BeforeModulesStart:<none>:<none>",
                                              "r:BeforeModulesStart:db:async_after_shutdown"}));
}

// On the first emission "adds" registers added-1, which does not run yet. On the second, "adds"
// registers added-2 first and then added-1 runs, but added-2 waits for a third emission, so calls_
// holds only "added-1".
TEST_F(HookBusTest, AHandlerMayRegisterAnotherDuringAnEmission) {
  int registered = 0;
  bus_.register_handler(HookKind::Startup, "adds", [&](const app::ServiceContext& ctx, const HookEvent&) {
    // Through the context's handle, as a built-in module would.
    ctx.hooks().register_handler(HookKind::Startup, "added", record("added-" + std::to_string(++registered)));
    return Status();
  });
  ASSERT_TRUE(bus_.emit_with(HookKind::Startup, ctx_, std::nullopt, std::nullopt).ok());
  EXPECT_TRUE(calls_.empty());  // the new handler runs from the next emission on
  ASSERT_TRUE(bus_.emit_with(HookKind::Startup, ctx_, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(calls_, std::vector<std::string>{"added-1:Startup:<none>:<none>"});
}

// One thread emits 2000 times while the main thread registers 100 handlers through a copy of the
// context. Afterwards a single emission must reach all 100, so no registration was lost to the
// concurrent emissions.
TEST_F(HookBusTest, RegistrationThroughACopyWhileEmittingOnAnotherThread) {
  app::ServiceContext copy = ctx_;  // shares the bus
  std::atomic<int> calls{0};
  std::thread emitter([&] {
    for (int i = 0; i < 2000; ++i) (void)ctx_.hooks().emit_with(HookKind::Startup, ctx_, std::nullopt, std::nullopt);
  });
  for (int i = 0; i < 100; ++i)
    copy.hooks().register_handler(HookKind::Startup, "count", [&](const app::ServiceContext&, const HookEvent&) {
      ++calls;
      return Status();
    });
  emitter.join();
  // The emitter thread's emissions also ran these handlers, so the count restarts before the final
  // emission.
  calls = 0;
  ASSERT_TRUE(copy.hooks().emit_with(HookKind::Startup, copy, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(calls, 100);
}

// hook_kind_name and module_phase_name give the enumerator's own spelling, and phase_label gives
// lower snake case. AfterModulesShutdown's underlying value is 7.
TEST(HookNames, KindsPhasesAndLabels) {
  EXPECT_EQ(hook_kind_name(HookKind::BeforeModulesInit), "BeforeModulesInit");
  EXPECT_EQ(hook_kind_name(HookKind::ConfigReload), "ConfigReload");
  EXPECT_EQ(module_phase_name(ModulePhase::AsyncInit), "AsyncInit");
  EXPECT_EQ(phase_label(ModulePhase::Init), "init");
  EXPECT_EQ(phase_label(ModulePhase::AsyncAfterShutdown), "async_after_shutdown");
  EXPECT_EQ(int(HookKind::AfterModulesShutdown), 7);
}

}  // namespace
}  // namespace zolk::hooks
