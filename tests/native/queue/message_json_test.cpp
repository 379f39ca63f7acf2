// The message's JSON form: the exact bytes written, what the reader accepts, and the text of
// every refusal.
#include "queue/message.h"

#include <gtest/gtest.h>

#include <string>

namespace zolk::queue {
namespace {

constexpr const char* kId = "0b6c7d4e-2f1a-4c3b-9d8e-7f6a5b4c3d2e";
const std::string kBody =
    std::string(R"("id":")") + kId + R"(","payload":[104,105],"headers":{},)" +
    R"("timestamp":{"secs_since_epoch":1,"nanos_since_epoch":500000000},"retry_count":0,"max_retries":3)";

QueueMessage sample() {
  QueueMessage m;
  m.id = kId;
  m.payload = {104, 105};
  m.timestamp = {1, 500000000};
  return m;
}

TEST(MessageJsonTest, WritesTheFixedCompactForm) {
  Result<std::string> text = to_json(sample());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{" + kBody + "}");

  QueueMessage odd = sample();
  odd.payload = {};
  odd.headers = {{"k\"\\\b\t\n\f\r\x01\x1f/\xc3\xa9", "v"}};
  odd.retry_count = 4294967295u;
  odd.max_retries = 0;
  EXPECT_EQ(to_json(odd).value(),
            std::string(R"({"id":")") + kId + R"(","payload":[],"headers":{"k\"\\\b\t\n\f\r\u0001\u001f/)" +
                "\xc3\xa9" + R"(":"v"},"timestamp":{"secs_since_epoch":1,"nanos_since_epoch":500000000},)" +
                R"("retry_count":4294967295,"max_retries":0})");
}

TEST(MessageJsonTest, RoundTripsByteForByte) {
  QueueMessage m = QueueMessage::create({0, 1, 127, 128, 255});
  m.retry_count = 7;
  // Byte for byte with at most one header: the order of several is unspecified.
  for (auto headers : {std::map<std::string, std::string>{},
                       {{"trace\"\n\xe2\x82\xac", "a\"b\x01"}},
                       {{"a", "1"}, {"b", "2"}, {"", ""}}}) {
    m.headers = headers;
    std::string text = to_json(m).value();
    Result<QueueMessage> back = message_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, m);
    if (headers.size() < 2) EXPECT_EQ(to_json(*back).value(), text);
  }
}

TEST(MessageJsonTest, NewMessagesAreDistinctAndFresh) {
  MessageTime before = MessageTime::now();
  QueueMessage a = QueueMessage::create({1});
  QueueMessage b = QueueMessage::create({1});
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  EXPECT_GE(a.timestamp.secs, before.secs);
  EXPECT_TRUE(a.headers.empty());
  EXPECT_EQ(a.retry_count, 0u);
  EXPECT_EQ(a.max_retries, 3u);
}

TEST(MessageJsonTest, ReadsEveryAcceptedForm) {
  struct Case {
    std::string json;
    MessageTime time;
    std::map<std::string, std::string> headers;
  };
  const std::string ts = R"("timestamp":{"secs_since_epoch":1,"nanos_since_epoch":500000000})";
  const std::string fields =
      std::string(R"("id":")") + kId + R"(","payload":[104,105],"retry_count":0,"max_retries":3)";
  const Case cases[] = {
      {"{" + kBody + "}", {1, 500000000}, {}},
      // Members in any order, white space between tokens, unknown members skipped whatever they hold.
      {" {\n\t\"max_retries\" : 3, \"x\": {\"y\": [1, {\"z\": null}], \"w\": \"\\u00e9\"}, " + kBody.substr(0, 44) +
           R"("payload" :[ 104 , 105 ],"headers":{},"unknown":-1.5e3,)" + ts + R"(,"retry_count":0,"ID":true} )",
       {1, 500000000}, {}},
      // The array form.
      {std::string(R"([")") + kId + R"(",[104,105],{},[1,500000000],0,3])", {1, 500000000}, {}},
      // Nanoseconds carry into the seconds; the timestamp also reads as an array.
      {"{" + fields + R"(,"headers":{},"timestamp":{"nanos_since_epoch":1500000000,"secs_since_epoch":0}})",
       {1, 500000000}, {}},
      // A repeated header keeps its later value; escapes decode.
      {"{" + fields + R"(,"headers":{"h":"1","h":"2","\ud83d\ude00":"\/"},)" + ts + "}", {1, 500000000},
       {{"h", "2"}, {"\xf0\x9f\x98\x80", "/"}}},
  };
  for (const Case& c : cases) {
    Result<QueueMessage> m = message_from_json(c.json);
    ASSERT_TRUE(m.ok()) << c.json << "\n" << m.error().display();
    EXPECT_EQ(m->id, kId);
    EXPECT_EQ(m->payload, (std::vector<uint8_t>{104, 105})) << c.json;
    EXPECT_EQ(m->timestamp, c.time) << c.json;
    EXPECT_EQ(m->headers, c.headers) << c.json;
    EXPECT_EQ(m->retry_count, 0u);
    EXPECT_EQ(m->max_retries, 3u);
  }
}

// `kBody` with one member's text replaced.
std::string with(const std::string& from, const std::string& to) {
  std::string body = kBody;
  body.replace(body.find(from), from.size(), to);
  return "{" + body + "}";
}

TEST(MessageJsonTest, RefusesMalformedFormsWithTheirError) {
  const std::string deep = std::string(R"({"x":)") + std::string(128, '[') + std::string(128, ']') + "}";
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected a queue message record at line 1 column 1"},
      {R"("m")", R"(invalid type: string "m", expected a queue message record at line 1 column 3)"},
      {"null", "invalid type: null, expected a queue message record at line 1 column 4"},
      {with(R"("headers":{},)", ""), "missing field `headers` at line 1 column 162"},
      {with(std::string(R"("id":")") + kId + R"(","payload":[104,105],)", ""),
       "missing field `id` at line 1 column 111"},
      {with(R"("retry_count":0,)", R"("retry_count":0,"retry_count":0,)"),
       "duplicate field `retry_count` at line 1 column 173"},
      {with("[104,105]", R"("hi")"), R"(invalid type: string "hi", expected a sequence of bytes at line 1 column 59)"},
      {with("[104,105]", "\"" + std::string(100, 'x') + "\""),
       "invalid type: a string of 100 bytes, expected a sequence of bytes at line 1 column 157"},
      {with("[104,105]", "[104,256]"), "invalid value: integer `256`, expected u8 at line 1 column 63"},
      {with("[104,105]", "[104,-1]"), "invalid value: integer `-1`, expected u8 at line 1 column 62"},
      {with("[104,105]", "[104,1.0]"), "invalid type: floating point `1.0`, expected u8 at line 1 column 63"},
      {with(R"("headers":{})", R"("headers":{"h":1})"),
       "invalid type: integer `1`, expected a string at line 1 column 81"},
      {with(R"("headers":{})", R"("headers":[])"),
       "invalid type: a sequence, expected a map of text headers at line 1 column 75"},
      {with("\"nanos_since_epoch\":500000000}", "\"nanos_since_epoch\":500000000,\"x\":1}"),
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch` at line 1 column 146"},
      {with("\"nanos_since_epoch\":500000000", "\"secs_since_epoch\":2"),
       "duplicate field `secs_since_epoch` at line 1 column 131"},
      {with(",\"nanos_since_epoch\":500000000", ""), "missing field `nanos_since_epoch` at line 1 column 112"},
      {with("\"secs_since_epoch\":1,\"nanos_since_epoch\":500000000}",
            "\"secs_since_epoch\":18446744073709551615,\"nanos_since_epoch\":1000000000}"),
       "overflow in the timestamp's seconds at line 1 column 162"},
      {with("\"secs_since_epoch\":1,", "\"secs_since_epoch\":9223372036854775808,"),
       "timestamp out of the representable range at line 1 column 160"},
      {with("\"nanos_since_epoch\":500000000", "\"nanos_since_epoch\":4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 142"},
      {with(R"("retry_count":0)", R"("retry_count":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 167"},
      {with(R"("max_retries":3)", R"("max_retries":"3")"),
       R"(invalid type: string "3", expected u32 at line 1 column 176)"},
      {std::string(R"([")") + kId + R"(",[104,105],{},[1,5],0])",
       "invalid length 5, expected a queue message record with 6 elements at line 1 column 61"},
      {std::string(R"([")") + kId + R"(",[104,105],{},[1,5],0,3,4])", "trailing characters at line 1 column 63"},
      {std::string(R"([")") + kId + R"(",[104,105],{},[1],0,3])",
       "invalid length 1, expected a timestamp with 2 elements at line 1 column 56"},
      {"{" + kBody + "} x", "trailing characters at line 1 column 176"},
      {"{" + kBody + ",}", "key must be a string at line 1 column 175"},
      {"{" + kBody, "EOF while parsing an object at line 1 column 174"},
      {"{\n\"id\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 0"},
      {with(kId, "\xff"), "invalid unicode code point at line 1 column 8"},
      {with(kId, "\\ud800x"), "lone leading surrogate in hex escape at line 1 column 13"},
      {with(kId, "\\q"), "invalid escape at line 1 column 9"},
      {deep, "recursion limit exceeded at line 1 column 133"},
      {with("\"retry_count\":0", "\"retry_count\":01"), "invalid number at line 1 column 159"},
      {with("\"retry_count\":0", "\"retry_count\":tru"), "invalid literal at line 1 column 157"},
  };
  for (const auto& [json, error] : cases) {
    Result<QueueMessage> m = message_from_json(json);
    ASSERT_FALSE(m.ok()) << json;
    EXPECT_EQ(m.error().kind(), ErrorKind::Serde);
    EXPECT_EQ(m.error().display(), "Serialization error: " + error) << json;
  }
}

TEST(MessageJsonTest, WriterRefusesWhatNoReaderCouldTakeBack) {
  QueueMessage early = sample();
  early.timestamp = {-1, 0};
  EXPECT_EQ(to_json(early).error().display(), "Serialization error: time must be later than the Unix epoch");

  QueueMessage bad_header = sample();
  bad_header.headers = {{"h", "\xff"}};
  EXPECT_EQ(to_json(bad_header).error().display(),
            "Serialization error: header value is not UTF-8 text: invalid UTF-8 byte at index 0: 0xFF");
}

}  // namespace
}  // namespace zolk::queue
