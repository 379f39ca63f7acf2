// Every place where a reader's complaint about outside input becomes an error text: cached
// values, OAuth replies, queue messages and the shared JSON reader behind configuration files
// and JSON files. The complaint may quote an excerpt of what it refused, never the input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/value_text.h"
#include "platform/http/client.h"
#include "platform/json.h"
#include "platform/text.h"
#include "queue/message.h"

namespace zolk {
namespace {

// Long runs of one letter: a quote of more than an excerpt shows as a run longer than one.
const std::string kRun(5000, 'k');

void expect_excerpt_only(const std::string& where, const std::string& text) {
  EXPECT_EQ(text.find(std::string(platform::kExcerptBytes + 1, 'k')), std::string::npos) << where << ": " << text;
  EXPECT_LT(text.size(), 400u) << where << ": " << text;
}

// Texts that make a JSON reader stop on a long token: an unterminated string, one with a
// control character at its end, a number past the range of a double, a long word.
const std::vector<std::string> kRefusedJson = {
    "\"" + kRun, "\"" + kRun + "\x01\"", "1" + std::string(400, '0') + "e" + std::string(5000, '9'),
    "{\"a\":\"" + kRun + "\n\"}", "[tru" + kRun + "]", "1" + kRun};

TEST(InputExcerpts, TheJsonReaderQuotesAnExcerpt) {
  for (const std::string& text : kRefusedJson) {
    std::string complaint;
    ASSERT_FALSE(platform::parse_json(text, complaint)) << text.substr(0, 20);
    expect_excerpt_only("reader", complaint);
  }
  std::string complaint;
  ASSERT_FALSE(platform::parse_json("\"abc", complaint));
  EXPECT_NE(complaint.find("last read: '\"abc'"), std::string::npos) << complaint;  // short tokens stay whole
}

TEST(InputExcerpts, CachedValuesAndProviderRepliesQuoteAnExcerpt) {
  for (const std::string& text : kRefusedJson) {
    std::string value = text;
    Result<std::string_view> cached = cache::decode_value(value);
    ASSERT_FALSE(cached.ok());
    expect_excerpt_only("cache value", cached.error().display());

    platform::http::Response reply{200, text};
    Result<nlohmann::json> body = platform::http::json_body(reply);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().text().rfind("error decoding response body: ", 0), 0u) << body.error().text();
    expect_excerpt_only("provider reply", body.error().text());
  }
}

TEST(InputExcerpts, QueueMessagesQuoteAnExcerpt) {
  const std::string head = R"({"id":"i","payload":[],"headers":{},)";
  const std::string time = R"("timestamp":{"secs_since_epoch":1,"nanos_since_epoch":0},)";
  const std::vector<std::string> refused = {
      head + R"("timestamp":{")" + kRun + R"(":1},"retry_count":0,"max_retries":0})",
      head + time + R"("retry_count":1)" + std::string(400, '1') + R"(,"max_retries":0})",
      head + time + R"("retry_count":1.)" + std::string(400, '1') + R"(,"max_retries":0})",
      head + time + R"("retry_count":")" + kRun + R"(","max_retries":0})",
      R"({"id":1)" + std::string(400, '1') + "}",
  };
  for (const std::string& text : refused) {
    Result<queue::QueueMessage> message = queue::message_from_json(text);
    ASSERT_FALSE(message.ok()) << text.substr(0, 80);
    expect_excerpt_only("queue message", message.error().display());
  }
}

}  // namespace
}  // namespace zolk
