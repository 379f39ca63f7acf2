// The frame's JSON form, and its length computed from the same pieces without writing it:
// the manager needs only the length of every frame it sends. The two must agree byte for
// byte; tests/native/protocol/frame_json_test.cpp checks them against each other.
#include <array>

#include "platform/json_text.h"
#include "platform/text.h"
#include "protocol/types.h"

namespace zolk::protocol {
namespace {

// member_name indexes these arrays with the enumerator's value, so each name must sit at its
// enumerator's position. python.cpp gives Python the same names in the same order.
constexpr std::array<std::string_view, 5> kFrameTypeNames = {"Data", "Control", "Heartbeat", "Ack", "Error"};
constexpr std::array<std::string_view, 2> kProtocolTypeNames = {"Global", "Private"};

// The fixed texts around the values, in writing order.
constexpr std::string_view kHeaderOpen = "{\"header\":{\"version\":";
constexpr std::string_view kFrameTypeKey = ",\"frame_type\":";
constexpr std::string_view kSequenceKey = ",\"sequence_number\":";
constexpr std::string_view kLengthKey = ",\"length\":";
constexpr std::string_view kTimestampKey = ",\"timestamp\":";
constexpr std::string_view kFlagsKey = ",\"flags\":";
constexpr std::string_view kAuthTagKey = ",\"auth_tag_offset\":";
constexpr std::string_view kPayloadKey = "},\"payload\":";
constexpr std::string_view kSourceKey = ",\"source_id\":";
constexpr std::string_view kTargetKey = ",\"target_id\":";
constexpr std::string_view kClose = "}";

// Every fixed text of the writer is summed once here, and frame_json_size adds only the variable
// parts to it. A key added to frame_to_json but not here makes the two results disagree.
constexpr size_t kFixedSize = kHeaderOpen.size() + kFrameTypeKey.size() + kSequenceKey.size() + kLengthKey.size() +
                              kTimestampKey.size() + kFlagsKey.size() + kAuthTagKey.size() + kPayloadKey.size() +
                              kSourceKey.size() + kTargetKey.size() + kClose.size();

// Both public functions start here, so a frame that one refuses the other refuses with the same
// error. source_id is checked before target_id, and only the first bad byte is named: a target_id
// of "a\xFF" gives "invalid UTF-8 byte at index 1: 0xFF".
Status check_texts(const Frame& f) {
  for (std::string_view text : {std::string_view(f.source_id), std::string_view(f.target_id)})
    if (auto at = platform::invalid_utf8_at(text)) return Error::serde(platform::invalid_utf8_message(text, *at));
  return {};
}

}  // namespace

std::string_view member_name(FrameType t) { return kFrameTypeNames[size_t(t)]; }
std::string_view member_name(ProtocolType t) { return kProtocolTypeNames[size_t(t)]; }

Result<std::string> frame_to_json(const Frame& f) {
  if (Status s = check_texts(f); !s) return std::move(s).error();
  const FrameHeader& h = f.header;
  std::string out;
  // This is a size hint only; escapes in the strings may exceed it, and the string then grows as
  // usual.
  out.reserve(kFixedSize + 96 + 4 * f.payload.size() + f.source_id.size() + f.target_id.size());
  out += kHeaderOpen;
  platform::append_json_unsigned(out, h.version);
  out += kFrameTypeKey;
  // The frame type is written as its quoted name, not as a number.
  platform::append_json_string(out, member_name(h.frame_type));
  out += kSequenceKey;
  platform::append_json_unsigned(out, h.sequence_number);
  out += kLengthKey;
  platform::append_json_unsigned(out, h.length);
  out += kTimestampKey;
  platform::append_json_unsigned(out, h.timestamp);
  out += kFlagsKey;
  platform::append_json_unsigned(out, h.flags);
  out += kAuthTagKey;
  platform::append_json_unsigned(out, h.auth_tag_offset);
  out += kPayloadKey;
  // The payload goes out as an array of byte values, not as a string, so it may hold any bytes and
  // is never UTF-8 checked.
  platform::append_json_byte_array(out, f.payload);
  out += kSourceKey;
  platform::append_json_string(out, f.source_id);
  out += kTargetKey;
  platform::append_json_string(out, f.target_id);
  out += kClose;
  return out;
}

// Each term matches one append in frame_to_json, in the same order, using the size function of the
// same kind. The manager counts this number as bytes_sent, so a mismatch skews the statistics
// silently.
Result<size_t> frame_json_size(const Frame& f) {
  if (Status s = check_texts(f); !s) return std::move(s).error();
  const FrameHeader& h = f.header;
  return kFixedSize + platform::json_unsigned_size(h.version) + platform::json_string_size(member_name(h.frame_type)) +
         platform::json_unsigned_size(h.sequence_number) + platform::json_unsigned_size(h.length) +
         platform::json_unsigned_size(h.timestamp) + platform::json_unsigned_size(h.flags) +
         platform::json_unsigned_size(h.auth_tag_offset) + platform::json_byte_array_size(f.payload) +
         platform::json_string_size(f.source_id) + platform::json_string_size(f.target_id);
}

}  // namespace zolk::protocol
