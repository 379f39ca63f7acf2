/*
 * Checks that frame_to_json writes a Frame exactly as an independent nlohmann rendering of it
 * would, and that frame_json_size predicts the length of that text without being told it.
 * sample_frame builds each frame with a fixed header whose length field matches its payload.
 * oracle renders the header members in declared order, the payload as an array of byte values,
 * then the two ids. The frames cover an empty payload, a target full of characters JSON must
 * escape, every byte value, and a non-ASCII UTF-8 target. A target holding a byte that is not
 * UTF-8 must make both calls fail.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/types.h"

namespace zolk::protocol {
namespace {

Frame sample_frame(std::string payload, std::string target) {
  Frame f;
  // The positional values fill version, frame type, sequence number, length, timestamp, flags and
  // auth tag offset, as the oracle's member list and the literal below confirm; length follows the
  // payload, so the empty payload gives length 0.
  f.header = {1, FrameType::Data, 42, static_cast<uint32_t>(payload.size()), 1700000000123, 0, 0};
  f.payload = std::move(payload);
  f.source_id = "protocol_manager";
  f.target_id = std::move(target);
  return f;
}

// The same frame written through nlohmann, members in declared order: an independent oracle.
std::string oracle(const Frame& f) {
  nlohmann::ordered_json header = {{"version", f.header.version},
                                   {"frame_type", std::string(member_name(f.header.frame_type))},
                                   {"sequence_number", f.header.sequence_number},
                                   {"length", f.header.length},
                                   {"timestamp", f.header.timestamp},
                                   {"flags", f.header.flags},
                                   {"auth_tag_offset", f.header.auth_tag_offset}};
  nlohmann::ordered_json payload = nlohmann::ordered_json::array();
  // The cast to unsigned char keeps high bytes positive: byte 0xFF is written as 255, not -1,
  // which is how frame_to_json must write it to match.
  for (char b : f.payload) payload.push_back(static_cast<unsigned char>(b));
  nlohmann::ordered_json j = {
      {"header", header}, {"payload", payload}, {"source_id", f.source_id}, {"target_id", f.target_id}};
  return j.dump();
}

TEST(FrameJson, WrittenFormAndComputedSizeAgreeWithAnOracle) {
  std::string all_bytes;
  // Every value from 0 to 255, NUL included, so each byte's written form is compared against the
  // oracle.
  for (int b = 0; b < 256; ++b) all_bytes.push_back(char(b));
  const Frame frames[] = {
      sample_frame("", "node-1"),
      sample_frame("hi", "say \"hi\"\\now\n\x01"),
      sample_frame(all_bytes, "gr\xc3\xbc\xc3\x9f"),  // non-ASCII target, unescaped
  };
  for (const Frame& f : frames) {
    Result<std::string> text = frame_to_json(f);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, oracle(f));
    Result<size_t> size = frame_json_size(f);
    ASSERT_TRUE(size.ok());
    // The computed size must equal the written length exactly, for escaped and non-ASCII text
    // alike.
    EXPECT_EQ(*size, text->size());
  }
  // A fixed literal for the empty frame catches a mistake that the writer and the oracle could
  // share; an empty payload is written as [].
  EXPECT_EQ(frame_to_json(frames[0]).value(),
            R"({"header":{"version":1,"frame_type":"Data","sequence_number":42,"length":0,)"
            R"("timestamp":1700000000123,"flags":0,"auth_tag_offset":0},"payload":[],)"
            R"("source_id":"protocol_manager","target_id":"node-1"})");
}

TEST(FrameJson, TextThatIsNotUtf8CannotBeWritten) {
  Frame f = sample_frame("x", "bad\xff");
  Result<std::string> text = frame_to_json(f);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), ErrorKind::Serde);
  // The index is zero-based and points at the fourth byte of "bad\xff", the first one that is not
  // valid UTF-8.
  EXPECT_EQ(text.error().text(), "invalid UTF-8 byte at index 3: 0xFF");
  EXPECT_FALSE(frame_json_size(f).ok());
}

}  // namespace
}  // namespace zolk::protocol
