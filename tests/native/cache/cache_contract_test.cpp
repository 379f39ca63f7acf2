// One table of cache manager cases run over every backend: in-process, Redis, and the two-tier
// cache read warm (by the manager that wrote) and cold (by a second two-tier cache over the
// same Redis, whose in-process tier starts empty). Where the backends differ by design, the
// difference is a column of the Backend row. Against the real server, database 1, keys under
// a prefix naming this process and the backend; every Redis wait is bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cache/backends/hybrid.h"
#include "cache/manager.h"
#include "platform/clock.h"
#include "platform/json_text.h"
#include "run_task.h"

namespace zolk::cache {
namespace {

namespace redis = platform::redis;
using namespace std::chrono_literals;
using test::run;

constexpr const char* kServer = "redis://127.0.0.1:6379/1";

struct Backend {
  const char* name;
  enum class Build { Memory, Redis, HybridWarm, HybridCold } build;
  // A lifetime of 0: the refusal of SETEX, or nothing where no Redis takes part.
  const char* zero_ttl_error;
  // An entry read once before its lifetime ends is still read after it: the cold two-tier
  // reader copied it into its in-process tier for an hour.
  bool read_after_lifetime;
  // clear removes only keys under "zolk:cache:" from Redis; the in-process backend forgets all.
  bool clear_keeps_keys_outside_namespace;
  // After two hits on a present key and one read of a missing key (see Stats below).
  uint64_t hits, misses, hit_count, miss_count;
  double avg_hit_rate;
  bool entries_from_server;  // DBSIZE of the database; the in-process backend reports 0
};

void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

constexpr const char* kSetexRefused = "Redis set error: ERR invalid expire time in 'setex' command";

const Backend kBackends[] = {
    {"Memory", Backend::Build::Memory, nullptr, false, false, 2, 1, 0, 0, 0.0, false},
    {"Redis", Backend::Build::Redis, kSetexRefused, false, true, 2, 1, 2, 1, 2.0 / 3.0, true},
    // Warm: both hits from the in-process tier; the miss asks both tiers.
    {"HybridWarm", Backend::Build::HybridWarm, kSetexRefused, false, true, 2, 2, 0, 1, 0.0, true},
    // Cold: the first hit comes from Redis and is copied, the second from the copy.
    {"HybridCold", Backend::Build::HybridCold, kSetexRefused, true, true, 2, 3, 1, 1, 0.25, true},
};

redis::ClientOptions bounded() {
  redis::ClientOptions o;
  o.connect_timeout = 1000ms;
  o.reply_timeout = 2000ms;
  o.retries = 1;
  o.first_delay = 50ms;
  return o;
}

class CacheContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    const Backend& b = GetParam();
    prefix_ = "zolk:test:cache:contract:" + std::to_string(::getpid()) + ":" + b.name + ":";
    switch (b.build) {
      case Backend::Build::Memory: writer_backend_ = std::make_shared<backends::MemoryCache>(); break;
      case Backend::Build::Redis: writer_backend_ = connected(backends::RedisCache::connect(kServer, bounded())); break;
      case Backend::Build::HybridWarm:
      case Backend::Build::HybridCold:
        writer_backend_ = connected(backends::HybridCache::connect(kServer, bounded()));
        break;
    }
    if (!writer_backend_) FAIL() << "no Redis at " << kServer << ": " << failure_;
    writer_ = std::make_unique<CacheManager>(writer_backend_);
    if (b.build != Backend::Build::HybridCold) {
      reader_ = writer_.get();
      return;
    }
    std::shared_ptr<Cache> cold = connected(backends::HybridCache::connect(kServer, bounded()));
    if (!cold) FAIL() << "no Redis at " << kServer << ": " << failure_;
    cold_ = std::make_unique<CacheManager>(std::move(cold));
    reader_ = cold_.get();
  }

  void TearDown() override {
    if (!writer_backend_) return;
    for (const std::string& key : written_) (void)run(writer_backend_->delete_(key));
  }

  template <class T>
  std::shared_ptr<Cache> connected(Task<Result<std::shared_ptr<T>>> connecting) {
    Result<std::shared_ptr<T>> c = run(std::move(connecting));
    if (!c) {
      failure_ = c.error().display();
      return nullptr;
    }
    return *c;
  }

  // A key of this test's own; `in_namespace` puts it where Redis's clear looks.
  std::string key(std::string_view name, bool in_namespace = false) {
    std::string k = in_namespace ? "zolk:cache:contract:" + std::to_string(::getpid()) + ":" + GetParam().name + ":"
                                 : prefix_;
    k += name;
    written_.push_back(k);
    return k;
  }

  // What the reader's get gives, as text: the value, "absent", or "failed: " and the error.
  std::string read(const std::string& k) {
    Result<std::optional<std::string>> got = run(reader_->get(k));
    if (!got) return "failed: " + got.error().display();
    return *got ? **got : "absent";
  }

  std::string stored(const std::string& k) {
    Result<std::optional<std::string>> got = run(writer_backend_->get_stored(k));
    return got && *got ? **got : "absent";
  }

  std::shared_ptr<Cache> writer_backend_;
  std::unique_ptr<CacheManager> writer_, cold_;
  CacheManager* reader_ = nullptr;
  std::string prefix_, failure_;
  std::vector<std::string> written_;
};

TEST_P(CacheContract, TextsRoundTripAsJsonStringLiterals) {
  const std::string texts[] = {
      "hello", "say \"hi\"", "back\\slash", "two\nlines", "5", "{\"a\":1}", "", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
  };
  int i = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string k = key("text" + std::to_string(i++));
    ASSERT_TRUE(run(writer_->set(k, text, std::nullopt)).ok());
    std::string literal;
    platform::append_json_string(literal, text);
    EXPECT_EQ(stored(k), literal);
    // Twice: a cold reader answers the second read from its own copy of the first.
    EXPECT_EQ(read(k), text);
    EXPECT_EQ(read(k), text);
  }
}

TEST_P(CacheContract, StoredTextThatIsNotAJsonStringFailsToDecode) {
  const std::string k = key("foreign");
  ASSERT_TRUE(run(writer_backend_->set(k, "5", std::nullopt)).ok());
  EXPECT_EQ(read(k), "failed: Deserialization error: invalid type: integer, expected a string");
  EXPECT_TRUE(run(reader_->exists(k)));  // the entry stays
}

TEST_P(CacheContract, LifetimesEndInTheirSecond) {
  const Backend& b = GetParam();
  const std::string zero = key("zero");
  Status refused = run(writer_->set(zero, "v", 0));
  if (b.zero_ttl_error) EXPECT_EQ(refused.ok() ? "stored" : refused.error().display(), b.zero_ttl_error);
  else EXPECT_TRUE(refused.ok());
  EXPECT_EQ(read(zero), "absent");

  // The write and the read back fall in one second of the in-process tiers' whole-second clock,
  // however slow the machine, as long as both take less than most of a second.
  std::this_thread::sleep_for(std::chrono::microseconds(1'010'000 - platform::unix_micros() % 1'000'000));
  const std::string k = key("short");
  ASSERT_TRUE(run(writer_->set(k, "v", 1)).ok());
  EXPECT_EQ(read(k), "v");
  // One second on the whole-second clock ends at most a second after the write.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(read(k), b.read_after_lifetime ? "v" : "absent");

  const std::string forever = key("forever");
  ASSERT_TRUE(run(writer_->set(forever, "v", std::nullopt)).ok());
  EXPECT_EQ(read(forever), "v");
}

TEST_P(CacheContract, DeleteAndExists) {
  const std::string k = key("k");
  ASSERT_TRUE(run(writer_->set(k, "v", std::nullopt)).ok());
  EXPECT_TRUE(run(reader_->exists(k)));
  EXPECT_FALSE(run(reader_->exists(key("missing"))));
  EXPECT_EQ(run(reader_->delete_(k)).value(), true);
  EXPECT_EQ(read(k), "absent");
  EXPECT_FALSE(run(reader_->exists(k)));
  EXPECT_EQ(run(reader_->delete_(k)).value(), false);
}

TEST_P(CacheContract, ClearForgetsTheNamespace) {
  const Backend& b = GetParam();
  const std::string inside = key("inside", true), outside = key("outside");
  ASSERT_TRUE(run(writer_->set(inside, "in", std::nullopt)).ok());
  ASSERT_TRUE(run(writer_->set(outside, "out", std::nullopt)).ok());
  ASSERT_TRUE(run(reader_->clear()).ok());
  EXPECT_EQ(read(inside), "absent");
  EXPECT_EQ(read(outside), b.clear_keeps_keys_outside_namespace ? "out" : "absent");
}

TEST_P(CacheContract, Stats) {
  const Backend& b = GetParam();
  const std::string k = key("k");
  ASSERT_TRUE(run(writer_->set(k, "v", std::nullopt)).ok());
  EXPECT_EQ(read(k), "v");
  EXPECT_EQ(read(k), "v");
  EXPECT_EQ(read(key("missing")), "absent");
  CacheStats s = run(reader_->stats());
  EXPECT_EQ(s.hits, b.hits);
  EXPECT_EQ(s.misses, b.misses);
  EXPECT_EQ(s.hit_count, b.hit_count);
  EXPECT_EQ(s.miss_count, b.miss_count);
  EXPECT_DOUBLE_EQ(s.avg_hit_rate, b.avg_hit_rate);
  EXPECT_EQ(s.eviction_count, 0u);
  EXPECT_EQ(s.memory_usage_bytes, 0u);
  // Other tests share the database, so its size is only bounded below by this test's key.
  if (b.entries_from_server) EXPECT_GE(s.entries, 1u);
  else EXPECT_EQ(s.entries, 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, CacheContract, ::testing::ValuesIn(kBackends),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zolk::cache
