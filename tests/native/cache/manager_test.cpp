// The cache manager: its log lines on the facade, the events it publishes, JSON encoding of
// values, the low-hit-rate warning, and the same behaviour awaited and inline.
#include "cache/manager.h"

#include "cache/backends/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/module.h"
#include "log_capture.h"
#include "platform/json_text.h"
#include "run_task.h"

namespace zolk::cache {
namespace {

using test::run;

class ManagerTest : public ::testing::Test {
 protected:
  // The lines logged since the last call, as "LEVEL target text".
  std::vector<std::string> lines() {
    static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    std::vector<std::string> out;
    for (const test::LoggedLine& line : log_.take())
      out.push_back(std::string(names[int(line.level)]) + " " + line.target + " " + line.text);
    return out;
  }
  std::shared_ptr<backends::MemoryCache> backend_ = std::make_shared<backends::MemoryCache>();
  CacheManager manager_{backend_};
  test::LogCapture log_;  // after the manager: its construction is not among the lines
};

constexpr const char* M = "zolk::cache::manager ";

std::vector<std::string> expect(std::initializer_list<std::string> tail) {
  std::vector<std::string> out;
  for (const std::string& line : tail) {
    size_t space = line.find(' ');
    out.push_back(line.substr(0, space) + " " + M + line.substr(space + 1));
  }
  return out;
}

TEST_F(ManagerTest, RoundTripStoresJsonAndLogsEachStep) {
  ASSERT_TRUE(run(manager_.set("k", "hello", std::nullopt)).ok());
  std::string raw;
  ASSERT_TRUE(backend_->get_now("k", raw));
  EXPECT_EQ(raw, "\"hello\"");
  EXPECT_EQ(run(manager_.get("k")).value(), "hello");
  EXPECT_EQ(run(manager_.get("x")).value(), std::nullopt);
  EXPECT_EQ(lines(), expect({
                         "DEBUG [ZOLK.Cache] Setting cache key: k with TTL: None",
                         "DEBUG [ZOLK.Cache] Successfully set cache key: k",
                         "INFO [ZOLK.Cache] Publishing cache event: Invalidate(key: k)",
                         "DEBUG [ZOLK.Cache] Getting cache key: k",
                         "DEBUG [ZOLK.Cache] Cache hit for key: k",
                         "DEBUG [ZOLK.Cache] Getting cache key: x",
                         "DEBUG [ZOLK.Cache] Cache miss for key: x",
                     }));
  ASSERT_TRUE(manager_.set_now("k", "v", 0).ok());
  EXPECT_EQ(lines()[0], expect({"DEBUG [ZOLK.Cache] Setting cache key: k with TTL: Some(0)"})[0]);
}

TEST_F(ManagerTest, TextsNeedingEscapesRoundTrip) {
  for (std::string text : {std::string("a \"quoted\" \\ back\nslash\t\x01"),
                           std::string("\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"), std::string(""), std::string(100, 'x')}) {
    ASSERT_TRUE(manager_.set_now("k", text, std::nullopt).ok());
    std::string buffer;
    auto got = manager_.get_now("k", buffer);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(got.value().value()), text);
    EXPECT_EQ(run(manager_.get("k")).value(), text);
  }
}

TEST_F(ManagerTest, EveryByteNeedingAnEscapeIsFoundWhereverItStands) {
  // The check reads eight bytes at a time; a byte to escape must be caught in any lane.
  for (std::string special : {"\"", "\\", "\n", "\x1f", "\x7f", "\xc3\xa9"}) {
    for (size_t pos = 0; pos <= 17; ++pos) {
      std::string text(17, 'a');
      text.insert(pos, special);
      SCOPED_TRACE(text);
      ASSERT_TRUE(manager_.set_now("k", text, std::nullopt).ok());
      std::string raw, want;
      ASSERT_TRUE(backend_->get_now("k", raw));
      platform::append_json_string(want, text);
      EXPECT_EQ(raw, want);
      std::string buffer;
      EXPECT_EQ(manager_.get_now("k", buffer).value(), text);
    }
  }
}

TEST_F(ManagerTest, StoredTextThatIsNotOneJsonStringFailsAndStays) {
  for (const char* stored : {"hello", "5", "\"a\" \"b\"", "\"\\ud800\"", "\"unterminated", "\"\xff\""}) {
    SCOPED_TRACE(stored);
    backend_->set_now("k", stored, std::nullopt);
    std::string buffer;
    auto inline_r = manager_.get_now("k", buffer);
    auto awaited_r = run(manager_.get("k"));
    ASSERT_FALSE(inline_r.ok());
    ASSERT_FALSE(awaited_r.ok());
    EXPECT_EQ(inline_r.error().kind(), ErrorKind::Other);
    EXPECT_EQ(inline_r.error().display().rfind("Deserialization error: ", 0), 0u) << inline_r.error().display();
    EXPECT_EQ(inline_r.error().display(), awaited_r.error().display());
    EXPECT_TRUE(backend_->exists_now("k"));
  }
  // Whitespace around the one document is allowed.
  backend_->set_now("k", " \"v\"\n", std::nullopt);
  EXPECT_EQ(run(manager_.get("k")).value(), "v");
}

TEST_F(ManagerTest, ReadsTakePlainTextAsItStandsOnlyWhileTheManagersOwnWriteIsStored) {
  struct Step {
    bool through_manager;
    std::string written, want;
    bool ascii;
  };
  // Each write replaces the last, so a value the manager marked plain must not outlive it.
  const std::vector<Step> steps = {
      {true, "plain", "plain", true},
      {false, "\"a\\nb\"", "a\nb", false},
      {true, "plain again", "plain again", true},
      {true, "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false},
      {true, "", "", true},
      {false, "\"plain\"", "plain", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.written);
    if (step.through_manager) ASSERT_TRUE(manager_.set_now("k", step.written, std::nullopt).ok());
    else backend_->set_now("k", step.written, std::nullopt);
    std::string buffer;
    CacheManager::Found found{!step.ascii, std::nullopt};
    auto got = manager_.get_now("k", buffer, &found);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), step.want);
    EXPECT_EQ(found.ascii, step.ascii);
  }
  backend_->set_now("k", "5", std::nullopt);
  std::string buffer;
  EXPECT_FALSE(manager_.get_now("k", buffer).ok());
}

TEST_F(ManagerTest, ValueThatIsNotUtf8IsNotStoredNorAnnounced) {
  auto events = manager_.subscribe();
  Status s = manager_.set_now("k", "\xff", std::nullopt);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display().rfind("Serialization error: ", 0), 0u);
  EXPECT_FALSE(backend_->exists_now("k"));
  EXPECT_FALSE(events.try_receive());
}

TEST_F(ManagerTest, WritesDeletesAndClearsAreAnnounced) {
  auto events = manager_.subscribe();
  ASSERT_TRUE(manager_.set_now("a", "1", std::nullopt).ok());
  EXPECT_FALSE(manager_.delete_now("missing").value());
  EXPECT_TRUE(run(manager_.delete_("a")).value());
  ASSERT_TRUE(run(manager_.clear()).ok());
  std::string buffer;
  EXPECT_TRUE(manager_.get_now("a", buffer).ok());
  manager_.exists_now("a");
  manager_.stats_now();
  EXPECT_TRUE(manager_.cleanup_expired_now().ok());
  std::vector<std::string> seen;
  while (auto e = events.try_receive()) seen.push_back(e->description());
  EXPECT_EQ(seen, (std::vector<std::string>{"Invalidate(key: a)", "Invalidate(key: missing)", "Invalidate(key: a)",
                                            "Clear"}));
  auto log = lines();
  auto logged = [&](const char* line) { return std::find(log.begin(), log.end(), expect({line})[0]) != log.end(); };
  EXPECT_TRUE(logged("DEBUG [ZOLK.Cache] Cache key not found for deletion: missing"));
  EXPECT_TRUE(logged("DEBUG [ZOLK.Cache] Successfully deleted cache key: a"));
}

TEST_F(ManagerTest, ClearLogsBeforeAndAfterThenPublishes) {
  ASSERT_TRUE(manager_.clear_now().ok());
  EXPECT_EQ(lines(), expect({"INFO [ZOLK.Cache] Clearing all cache entries",
                             "INFO [ZOLK.Cache] Successfully cleared all cache entries",
                             "INFO [ZOLK.Cache] Publishing cache event: Clear"}));
}

TEST_F(ManagerTest, EventsBeyondCapacityOverwriteTheOldest) {
  auto events = manager_.subscribe();
  for (int i = 0; i < 250; ++i) manager_.publish_event({CacheEvent::Kind::InvalidatePattern, std::to_string(i)});
  std::vector<std::string> seen;
  while (auto e = events.try_receive()) seen.push_back(e->text);
  ASSERT_GE(seen.size(), 100u);
  EXPECT_EQ(seen.back(), "249");
  EXPECT_EQ(seen[seen.size() - 100], "150");
  EXPECT_EQ(lines().back(), expect({"INFO [ZOLK.Cache] Publishing cache event: InvalidatePattern(pattern: 249)"})[0]);
}

TEST_F(ManagerTest, StatisticsLineAndLowHitRateWarning) {
  struct Case {
    uint64_t hits, misses;
    const char* warning;  // null: none
  };
  const Case cases[] = {
      {0, 0, nullptr},
      {30, 70, nullptr},
      {30, 71, "WARN [ZOLK.Cache] Warning: Low cache hit rate (29.70%) with 101 total operations"},
      {51, 50, nullptr},
      {60, 60, nullptr},
      {0, 101, "WARN [ZOLK.Cache] Warning: Low cache hit rate (0.00%) with 101 total operations"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.hits * 1000 + k.misses);
    auto backend = std::make_shared<backends::MemoryCache>();
    backend->set_now("h", "\"v\"", std::nullopt);
    std::string out;
    for (uint64_t i = 0; i < k.hits; ++i) backend->get_now("h", out);
    for (uint64_t i = 0; i < k.misses; ++i) backend->get_now("m", out);
    CacheManager m(backend);
    lines();
    CacheStats s = run(m.stats());
    EXPECT_EQ(s.hits, k.hits);
    std::vector<std::string> want = expect({"INFO [ZOLK.Cache] Cache Statistics: hits=" + std::to_string(k.hits) +
                                            ", misses=" + std::to_string(k.misses) + ", entries=0, hit_rate=0.00%"});
    if (k.warning) want.push_back(expect({k.warning})[0]);
    EXPECT_EQ(lines(), want);
  }
}

TEST_F(ManagerTest, CleanupLogsOnlyWhenSomethingWasRemoved) {
  EXPECT_EQ(manager_.cleanup_expired_now().value(), 0u);
  EXPECT_TRUE(lines().empty());
  for (const char* k : {"a", "b", "c"}) backend_->set_now(k, "\"v\"", 0);
  EXPECT_EQ(run(manager_.cleanup_expired()).value(), 3u);
  EXPECT_EQ(lines(), expect({"INFO [ZOLK.Cache] Cleanup completed: 3 expired entries removed"}));
}

TEST_F(ManagerTest, ModuleFallsBackToMemoryWithAWarning) {
  struct Case {
    BackendType type;
    const char* warning_start;
  };
  // The URL's password never reaches the warning.
  const Case cases[] = {
      {BackendType::Memory, nullptr},
      {BackendType::Redis,
       "WARN zolk::cache Failed to create Redis cache (redis://127.0.0.1:1): Redis connection error: connecting to "
       "127.0.0.1:1 failed: Connection refused. Falling back to memory backend"},
      {BackendType::Hybrid,
       "WARN zolk::cache Failed to create hybrid cache backend (Redis URL: redis://127.0.0.1:1): Redis connection "
       "error: connecting to 127.0.0.1:1 failed: Connection refused. Falling back to memory backend"},
  };
  platform::redis::ClientOptions quick;
  quick.first_delay = std::chrono::milliseconds(1);
  for (const Case& k : cases) {
    CacheConfig config;
    config.backend_type = k.type;
    config.redis_url = "redis://app:hunter2@127.0.0.1:1";
    lines();
    CacheModule module = run(CacheModule::build(config, quick));
    auto log = lines();
    if (!k.warning_start) {
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_EQ(log, std::vector<std::string>{k.warning_start});
    }
    EXPECT_TRUE(module.manager()->runs_inline());
    EXPECT_EQ(module.status(), "Cache manager initialized with backend: " + std::string(backend_type_name(k.type)));
  }
}

TEST_F(ManagerTest, FallbackWarningShowsNoPasswordEvenOfAUrlThatDoesNotParse) {
  platform::redis::ClientOptions quick;
  quick.first_delay = std::chrono::milliseconds(1);
  for (const char* url : {"redis://app:hunter 2@127.0.0.1:1", "redis://app:hun@ter2@127.0.0.1:1",
                          "redis://app:hunter2@127.0.0.1:port", "app:hunter2@127.0.0.1:1"}) {
    for (BackendType type : {BackendType::Redis, BackendType::Hybrid}) {
      CacheConfig config;
      config.backend_type = type;
      config.redis_url = url;
      lines();
      run(CacheModule::build(config, quick));
      auto log = lines();
      ASSERT_EQ(log.size(), 1u) << url;
      EXPECT_EQ(log[0].find("ter2"), std::string::npos) << log[0];
    }
  }
}

}  // namespace
}  // namespace zolk::cache
