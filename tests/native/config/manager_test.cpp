// Loading a manager from real files and the environment: source order, overriding, the fate
// of unreadable and unparsable files, the bounds on what is read, and the store shared by copies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "config/config.h"
#include "config/sources.h"
#include "support.h"

namespace zolk::config {
namespace {

namespace stdfs = std::filesystem;

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_test_dir("zolk_cfg_");
  }
  void TearDown() override {
    stdfs::remove_all(dir_);
    for (const char* name : set_vars_) ::unsetenv(name);
  }
  stdfs::path write(const std::string& name, const std::string& text) {
    stdfs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // A YAML file of `size` bytes (at least the key's line) giving `key` = x, padded with a comment.
  stdfs::path padded(const std::string& name, const std::string& key, size_t size) {
    std::string text = key + ": x\n";
    if (size > text.size()) {
      text += '#';
      text.append(size - text.size(), 'p');
    }
    return write(name, text);
  }
  void setenv(const char* name, const char* value) {
    ::setenv(name, value, 1);
    set_vars_.push_back(name);
  }

  stdfs::path dir_;
  std::vector<const char*> set_vars_;
};

// The same settings in each format give the same flat keys and texts.
TEST_F(ConfigManagerTest, EveryFormatGivesTheSameKeys) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"s.yaml", "database:\n  host: db.local\n  port: 5432\nlog:\n  level: debug\n  enabled: true\n"
                 "tags: [a, b]\n"},
      {"s.toml", "tags = ['a', 'b']\n[database]\nhost = 'db.local'\nport = 5432\n[log]\nlevel = 'debug'\n"
                 "enabled = true\n"},
      {"s.json", R"({"database": {"host": "db.local", "port": 5432}, "log": {"level": "debug", "enabled": true},
                    "tags": ["a", "b"]})"},
  };
  for (const auto& [name, text] : files) {
    ConfigManager m;
    m.add_file_source(write(name, text));
    ASSERT_TRUE(m.load().ok()) << name;
    Config c = m.config();
    EXPECT_EQ(c.size(), 6u) << name;
    EXPECT_EQ(c.get("database.host"), "db.local") << name;
    EXPECT_EQ(c.get("database.port"), "5432") << name;
    EXPECT_EQ(c.get("log.level"), "debug") << name;
    EXPECT_EQ(c.get("log.enabled"), "true") << name;
    EXPECT_EQ(c.get("tags.0"), "a") << name;
    EXPECT_EQ(c.get("tags.1"), "b") << name;
  }
  setenv("ZOLK_DATABASE__HOST", "db.local");
  setenv("ZOLK_DATABASE__PORT", "5432");
  ConfigManager m;
  m.add_environment_source();
  ASSERT_TRUE(m.load().ok());
  EXPECT_EQ(m.get("database.host"), "db.local");
  EXPECT_EQ(m.get("database.port"), "5432");
}

TEST_F(ConfigManagerTest, LaterSourcesOverrideEarlierOnes) {
  ConfigManager m;
  m.add_file_source(write("qrn.yaml", "a: yaml\nb: yaml\nc: yaml\n"));
  m.add_file_source(write("qrn.json", R"({"b": "json", "c": "json"})"));
  m.add_environment_source();
  setenv("ZOLK_C", "env");
  setenv("ZOLK_LOG_LEVEL", "debug");
  setenv("ZOLK_LOG__LEVEL", " 5 ");
  ASSERT_TRUE(m.load().ok());
  EXPECT_EQ(m.get("a"), "yaml");
  EXPECT_EQ(m.get("b"), "json");
  EXPECT_EQ(m.get("c"), "env");
  EXPECT_EQ(m.get("log_level"), "debug");
  EXPECT_EQ(m.get("log.level"), " 5 ");  // not trimmed
  EXPECT_EQ(m.config().get_u64("log.level"), 5u);
}

TEST_F(ConfigManagerTest, SkipsMissingUnknownAndUnparsableFiles) {
  ConfigManager m;
  m.add_file_source(dir_ / "missing.yaml");
  m.add_file_source(write("bad.json", "{not json"));
  m.add_file_source(write("settings.yaml.bak", "x: 1\n"));
  m.add_file_source(write("config", "x: 1\n"));
  m.add_file_source(write(".yaml", "x: 1\n"));
  m.add_file_source(write("settings.YML", "upper: 1\n"));
  // A NUL byte would cut the name short at the system call: not read as real.json.
  m.add_file_source(write("real.json", R"({"cut": 1})").native() + std::string("\0.bak", 5));
  ASSERT_TRUE(m.load().ok());
  Config c = m.config();
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.get("upper"), "1");
}

TEST_F(ConfigManagerTest, UnreadableSourceFailsNamingTheFileAndKeepsTheStore) {
  ConfigManager m;
  m.add_file_source(write("ok.json", R"({"k": "v"})"));
  ASSERT_TRUE(m.load().ok());

  stdfs::create_directories(dir_ / "sub");
  // The kernel refuses a read of /proc/self/pagemap that does not cover whole 8-byte entries,
  // as the read that looks one byte past the size bound does.
  const std::vector<std::pair<stdfs::path, std::string>> cases = {
      {write("bad.yaml", "k: \xff\xfe\n"), "stream did not contain valid UTF-8"},
      {dir_ / "sub", "Is a directory (os error 21)"},
      {"/proc/self/pagemap", "Invalid argument (os error 22)"},
  };
  for (const auto& [path, failure] : cases) {
    ConfigManager copy = m;  // shares the store
    copy.add_file_source(path);
    Status s = copy.load();
    ASSERT_FALSE(s.ok()) << path;
    EXPECT_EQ(s.error().kind(), ErrorKind::Io);
    EXPECT_EQ(s.error().display(), "IO error: I/O operation failed: " + failure + ": \"" + path.string() + "\"");
    EXPECT_EQ(m.get("k"), "v");
  }
}

// The bound counts the file's bytes: a file of exactly kMaxFileBytes loads, one byte more is
// skipped as a file that does not parse. (Pipes and devices: tests/python/test_runtime.py.)
TEST_F(ConfigManagerTest, FilesPastTheSizeBoundAreSkipped) {
  for (size_t extra : {0, 1}) {
    ConfigManager m;
    m.add_file_source(padded("qrn.yaml", "small", sources::kMaxFileBytes + extra));
    ASSERT_TRUE(m.load().ok()) << extra;
    EXPECT_EQ(m.get("small"), extra ? std::nullopt : std::optional<std::string>("x")) << extra;
  }
}

// The files of one load share kMaxTotalFileBytes: a file that would take the total past it is
// skipped as one past its own bound, and a later one that still fits is read. (The costliest
// shape's memory at the bound: tests/python/test_runtime.py.)
TEST_F(ConfigManagerTest, FilesPastWhatTheLoadLeftAreSkipped) {
  constexpr size_t kLastFit = 6;  // "d: x\n" and one byte of padding
  const std::vector<std::tuple<std::string, size_t, bool>> files = {
      {"a", sources::kMaxFileBytes, true},
      {"b", sources::kMaxTotalFileBytes - sources::kMaxFileBytes - kLastFit, true},
      {"c", kLastFit + 1, false},
      {"d", kLastFit, true},
      {"e", 5, false},
  };
  ConfigManager m;
  for (const auto& [key, size, read] : files) m.add_file_source(padded(key + ".yaml", key, size));
  ASSERT_TRUE(m.load().ok());
  for (const auto& [key, size, read] : files)
    EXPECT_EQ(m.get(key), read ? std::optional<std::string>("x") : std::nullopt) << key;

  ASSERT_TRUE(m.load().ok());  // each load has the whole bound again
  EXPECT_EQ(m.get("d"), "x");
}

// A file removed between the check of its kind and its opening is missing, as one removed
// before the load: skipped, never a failed load. A thread takes the file away and puts it back
// (whole, as a link) while loads run, so that some removals fall inside that window. The file
// is there only between a link and its unlink, so a round of loads may never see it: rounds
// go on until it was seen both ways (the race was run), within a bound on the rounds.
TEST_F(ConfigManagerTest, FileRemovedDuringTheLoadIsSkipped) {
  stdfs::path spare = write("spare.yaml.keep", "k: v\n");
  stdfs::path file = dir_ / "flickering.yaml";
  std::atomic<bool> stop{false};
  std::thread flicker([&] {
    while (!stop) {
      (void)::link(spare.c_str(), file.c_str());
      (void)::unlink(file.c_str());
    }
  });
  ConfigManager m;
  m.add_file_source(file);
  const int loads_per_round = test::kUnderThreadSanitizer ? 2000 : 20000;
  int present = 0, absent = 0, rounds = 0;
  std::optional<std::string> failure;
  for (; rounds < 20 && (present == 0 || absent == 0) && !failure; ++rounds) {
    for (int i = 0; i < loads_per_round && !failure; ++i) {
      if (Status s = m.load(); !s.ok()) failure = s.error().display();
      else ++(m.get("k") ? present : absent);
    }
  }
  stop = true;
  flicker.join();
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_GT(present, 0) << "the race was not run in " << rounds << " rounds";
  EXPECT_GT(absent, 0) << "the race was not run in " << rounds << " rounds";
}

TEST_F(ConfigManagerTest, LoadStartsFreshAndCopiesShareTheStore) {
  stdfs::path yaml = write("a.yaml", "gone: 1\n");
  ConfigManager m;
  m.add_file_source(yaml);
  ConfigManager copy = m;
  copy.add_file_source(write("b.json", R"({"only_copy": 1})"));
  ASSERT_TRUE(m.load().ok());
  EXPECT_EQ(copy.get("gone"), "1");
  EXPECT_EQ(m.sources().size(), 1u);

  stdfs::remove(yaml);
  ASSERT_TRUE(copy.load().ok());
  EXPECT_EQ(m.get("gone"), std::nullopt);
  EXPECT_EQ(m.get("only_copy"), "1");
}

TEST_F(ConfigManagerTest, DefaultFilesComeFromTheWorkingDirectory) {
  stdfs::path old = stdfs::current_path();
  stdfs::create_directories(dir_ / "config");
  write("config/qrn.yaml", "a: yaml\nb: yaml\n");
  write("config/qrn.json", R"({"b": "json"})");
  setenv("ZOLK_A", "env");
  stdfs::current_path(dir_);
  ConfigManager m = ConfigManager::new_default();
  stdfs::current_path(old);
  EXPECT_EQ(m.sources().size(), 5u);
  EXPECT_EQ(m.get("a"), "env");
  EXPECT_EQ(m.get("b"), "json");
}

TEST(ConfigGetters, ParseTrimmedText) {
  Config c;
  const std::vector<std::pair<std::string, std::optional<bool>>> bools = {
      {" Yes ", true}, {"ON", true}, {"1", true}, {"Off", false}, {"\u3000no\n", false},
      {"y", std::nullopt}, {"2", std::nullopt}, {"", std::nullopt}};
  for (const auto& [text, want] : bools) {
    c.set("k", text);
    EXPECT_EQ(c.get_bool("k"), want) << text;
  }
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> ints = {
      {"+42", 42}, {" 5 ", 5}, {"18446744073709551615", UINT64_MAX}, {"-1", std::nullopt},
      {"4 2", std::nullopt}, {"0x10", std::nullopt}, {"18446744073709551616", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}};
  for (const auto& [text, want] : ints) {
    c.set("k", text);
    EXPECT_EQ(c.get_u64("k"), want) << text;
  }
  EXPECT_EQ(c.get_bool("absent"), std::nullopt);
  EXPECT_EQ(c.get_u64("absent"), std::nullopt);
  EXPECT_EQ(c.get_f32("absent"), std::nullopt);
}

}  // namespace
}  // namespace zolk::config
