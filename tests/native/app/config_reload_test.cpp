// The ConfigReload announcement of a manager that carries a hook bus: one per file source,
// whatever became of the file, none for the environment, handler failures ignored, and the
// fallback context when the working directory is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/config_reload.h"
#include "app/service_context.h"
#include "support.h"

namespace zolk::app {
namespace {

namespace stdfs = std::filesystem;

// What one handler call saw: the event's fields plus the roots and source count of the context it
// was given, telling apart which context an announcement came with.
struct Seen {
  hooks::HookKind kind;
  std::optional<std::string> module;
  std::optional<hooks::ModulePhase> phase;
  stdfs::path project_root, app_data_root;
  size_t context_sources;
};

class ConfigReloadTest : public ::testing::Test {
 protected:
  // The working directory is moved into the fresh directory because the default context takes its
  // project root from it; the first test expects that root to be dir_.
  void SetUp() override {
    old_cwd_ = stdfs::current_path();
    dir_ = test::fresh_test_dir("zolk_reload_");
    stdfs::current_path(dir_);
    bus_ = std::make_shared<hooks::HookBus>();
    // Registered first, so this recorder runs before any handler a test adds later.
    bus_->register_handler(hooks::HookKind::ConfigReload, "record", [this](const ServiceContext& ctx, const hooks::HookEvent& e) {
      seen_.push_back({e.kind, e.module, e.phase, ctx.fs().project_root(), ctx.fs().app_data_root(),
                       ctx.config().sources().size()});
      return Status();
    });
  }
  // The old directory is restored before the test directory is removed.
  void TearDown() override {
    stdfs::current_path(old_cwd_);
    stdfs::remove_all(dir_);
  }

  stdfs::path old_cwd_, dir_;
  std::shared_ptr<hooks::HookBus> bus_;
  std::vector<Seen> seen_;
};

// Four file sources with different fates: missing, malformed, valid and of an unknown extension.
// Each is announced and the load still succeeds; the environment source gets no announcement.
TEST_F(ConfigReloadTest, EveryFileSourceIsAnnouncedWithADefaultContext) {
  std::ofstream(dir_ / "bad.json") << "{not json";
  std::ofstream(dir_ / "ok.yaml") << "a: 1\n";
  config::ConfigManager m;
  for (const char* name : {"missing.yaml", "bad.json", "ok.yaml", "notes.txt"}) m.add_file_source(dir_ / name);
  m.add_environment_source();
  announce_reloads_on(m, bus_);
  config::ConfigManager copy = m;  // shares the bus

  test::NewThreads threads;
  ASSERT_TRUE(copy.load().ok());
  EXPECT_EQ(threads.settled_count(0), 0u);  // each announcement's logger is gone with its context
  // The copy's load is visible through the original, so the two share their loaded values.
  EXPECT_EQ(m.get("a"), "1");
  ASSERT_EQ(seen_.size(), 4u);
  for (const Seen& s : seen_) {
    EXPECT_EQ(s.kind, hooks::HookKind::ConfigReload);
    EXPECT_EQ(s.module, "config_manager");
    EXPECT_EQ(s.phase, std::nullopt);
    EXPECT_EQ(s.project_root, dir_);
    // The default context puts the app data root at .qrn under the project root.
    EXPECT_EQ(s.app_data_root, dir_ / ".qrn");
    EXPECT_EQ(s.context_sources, 5u);  // a default manager, not the one loading
  }
}

// The failing handler sits between the recorder and "after"; the recorder still sees both files,
// while "after" never runs.
TEST_F(ConfigReloadTest, FailingHandlersDoNotStopTheLoad) {
  int after = 0;
  bus_->register_handler(hooks::HookKind::ConfigReload, "fails", [](const ServiceContext&, const hooks::HookEvent&) {
    return Status(Error::other("handler failed"));
  });
  bus_->register_handler(hooks::HookKind::ConfigReload, "after", [&](const ServiceContext&, const hooks::HookEvent&) {
    ++after;
    return Status();
  });
  config::ConfigManager m;
  m.add_file_source(dir_ / "a.yaml");
  m.add_file_source(dir_ / "b.yaml");
  announce_reloads_on(m, bus_);
  EXPECT_TRUE(m.load().ok());
  EXPECT_EQ(seen_.size(), 2u);
  EXPECT_EQ(after, 0);  // the failure ends each emission, not the load
}

// Sources are read in order: the two missing files are announced, then the directory fails the
// load, and neither it nor four.yaml is announced.
TEST_F(ConfigReloadTest, AnUnreadableSourceEndsTheAnnouncements) {
  stdfs::create_directories(dir_ / "a_directory");
  config::ConfigManager m;
  for (const char* name : {"one.yaml", "two.yaml", "a_directory", "four.yaml"}) m.add_file_source(dir_ / name);
  announce_reloads_on(m, bus_);
  EXPECT_FALSE(m.load().ok());
  EXPECT_EQ(seen_.size(), 2u);
}

TEST_F(ConfigReloadTest, AManagerWithoutABusAnnouncesNothing) {
  config::ConfigManager m;
  m.add_file_source(dir_ / "one.yaml");
  config::ConfigManager with_bus = m;
  // Only a copy taken after the install carries the callback, as the first test's copy does.
  announce_reloads_on(m, bus_);  // installed after the copy: the copy has none
  ASSERT_TRUE(with_bus.load().ok());
  // A default manager has no callback either, so its load announces nothing.
  ASSERT_TRUE(config::ConfigManager::new_default().load().ok());
  EXPECT_TRUE(seen_.empty());
  EXPECT_FALSE(with_bus.has_reload_callback());
}

// The working directory is removed while current, so the default context cannot be built.
TEST_F(ConfigReloadTest, WithoutAWorkingDirectoryTheFallbackContextIsUsed) {
  stdfs::path gone = dir_ / "gone";
  stdfs::create_directories(gone);
  stdfs::current_path(gone);
  stdfs::remove(gone);
  config::ConfigManager m;
  m.add_file_source(dir_ / "one.yaml");
  announce_reloads_on(m, bus_);
  Status s = m.load();
  // Restored at once, before any assertion can end the test.
  stdfs::current_path(dir_);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(seen_.size(), 1u);
  // The fallback context has an empty project root, a relative .qrn data root and a manager with
  // no sources.
  EXPECT_EQ(seen_[0].project_root, stdfs::path());
  EXPECT_EQ(seen_[0].app_data_root, stdfs::path(".qrn"));
  EXPECT_EQ(seen_[0].context_sources, 0u);  // an empty manager
}

}  // namespace
}  // namespace zolk::app
