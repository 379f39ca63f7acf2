// Where the facade's lines go, seen on the standard error of a process of their own: without a
// sink, the library's own warnings and errors (here a Redis queue's entry not put back as the
// process exits) are told there; a sink takes them over; a logger's console lines never go
// there, whatever their level.
#include "platform/log_facade.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_test.h"
#include "log/logger.h"
#include "queue/backends/redis.h"
#include "redis_server.h"
#include "run_task.h"
#include "support.h"

namespace zolk::platform {
namespace {

using namespace std::chrono_literals;
using test::ok;
using test::run;

constexpr auto kChildLimit = 60s;
constexpr std::string_view kQueueTarget = "zolk::queue::backends::redis_backend";

// What a child wrote on its standard error, line by line.
std::vector<std::string> child_stderr(const std::string& test, const std::vector<std::string>& env) {
  test::TestDir dir("zolk_log_facade_");
  const std::filesystem::path err = dir.path() / "stderr";
  int status = test::ChildTest(test, env, {.file = err}).wait(kChildLimit);
  std::vector<std::string> lines;
  std::ifstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_TRUE(test::exited_cleanly(status)) << status;
  return lines;
}

// A sink that tells a line as the library does without one, under its own head.
void sink_to_stderr(LogLevel level, std::string_view target, std::string_view text) {
  std::string line = std::string(level == LogLevel::Error ? "sink: error from " : "sink: warning from ") +
                     std::string(target) + ": " + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Run by the test below in a process of its own: receives the message its parent sent, makes
// the server refuse every write, gives the message back and leaves main. The give-back is tried
// again until the exit's drain ends it, which names the message.
TEST(LogFacadeChild, DISABLED_GivesBackWhatTheServerRefusesThenLeavesMain) {
  const char* url = std::getenv("ZOLK_TEST_REDIS_URL");
  if (!url) GTEST_SKIP() << "run by LogFacadeTest.AnEntryNotPutBackAtExitIsToldOnStandardErrorUnlessASinkTakesIt";
  if (std::getenv("ZOLK_TEST_SINK")) set_log_sink(&sink_to_stderr);
  queue::backends::RedisQueue queue(std::getenv("ZOLK_TEST_QUEUE"), redis::parse_url(url).value());
  std::unique_ptr<queue::QueueConsumer> consumer = ok(run(queue.create_consumer("c")));
  std::optional<queue::QueueMessage> m = ok(run(consumer->receive()));
  ASSERT_TRUE(m);
  test::redis_command(url, {"CONFIG", "SET", "maxmemory", "1"});
  consumer->give_back({*m});
}

// Without a sink the refusal's warning and the exit's error reach standard error; with one, the
// sink gets both and standard error nothing of the library's. Old code had no route without a
// sink: the message was lost without a word.
TEST(LogFacadeTest, AnEntryNotPutBackAtExitIsToldOnStandardErrorUnlessASinkTakesIt) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::string head;  // what each line begins with
  };
  const Row rows[] = {
      {"no sink", {}, "zolk: "},
      {"a sink", {"ZOLK_TEST_SINK=1"}, "sink: "},
  };
  test::RedisServer server;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = "zolk:test:log-facade:" + std::to_string(&row - rows);
    queue::QueueMessage m = queue::QueueMessage::create({1});
    ASSERT_TRUE(run(ok(run(queue::backends::RedisQueue(key, redis::parse_url(server.url()).value()).create_producer()))
                        ->send(m))
                    .ok());
    std::vector<std::string> env = row.env;
    env.insert(env.end(), {"ZOLK_TEST_REDIS_URL=" + server.url(), "ZOLK_TEST_QUEUE=" + key});
    std::vector<std::string> said = child_stderr("LogFacadeChild.DISABLED_GivesBackWhatTheServerRefusesThenLeavesMain", env);
    test::redis_command(server.url(), {"CONFIG", "SET", "maxmemory", "0"});

    const std::string from = std::string(" from ") + std::string(kQueueTarget) + ": ";
    ASSERT_EQ(said.size(), 2u) << testing::PrintToString(said);
    EXPECT_EQ(said[0].rfind(row.head + "warning" + from + "Putting message " + m.id + " back in " + key +
                                " was refused",
                            0),
              0u)
        << said[0];
    EXPECT_EQ(said[1], row.head + "error" + from + "Message " + m.id + " was not put back in " + key +
                           " before the Redis background ended");
  }
}

// Run by the test below in a process of its own: a logger writing to the console only logs a
// warning and an error, and is dropped, which writes them.
TEST(LogFacadeChild, DISABLED_LogsToTheConsoleThenLeavesMain) {
  test::TestDir dir("zolk_log_facade_console_");
  log::LogConfig config;
  config.file_enabled = false;
  log::Logger logger(config, fs::FileSystem(dir.path()));
  ASSERT_TRUE(logger.log_message(log::LogLevel::Warn, "t", "a warning").ok());
  ASSERT_TRUE(logger.log_message(log::LogLevel::Error, "t", "an error").ok());
}

TEST(LogFacadeTest, ALoggersConsoleLinesNeverReachStandardError) {
  EXPECT_EQ(child_stderr("LogFacadeChild.DISABLED_LogsToTheConsoleThenLeavesMain", {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace zolk::platform
