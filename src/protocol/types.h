// The protocol's value types: its enumerations, the frame with its header, the statistics,
// connection and settings records, and the frame's JSON form. Frames are only built,
// written and measured; nothing here sends or reads bytes.
// Covered by tests/native/protocol/frame_json_test.cpp and tests/python/test_protocol.py.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zolk::protocol {

enum class FrameType : uint8_t { Data, Control, Heartbeat, Ack, Error };
enum class ProtocolType : uint8_t { Global, Private };
enum class SecurityLevel : uint8_t { None, Standard, High, Military };
enum class ProtocolHealth : uint8_t { Healthy, Degraded, Unhealthy, Unknown };
enum class ProtocolStatus : uint8_t { Inactive, Initializing, Ready, Error };
enum class ConnectionState : uint8_t { Disconnected, Connecting, Connected, Disconnecting };

// The bare member names written into frames and receipts: "Data", "Global".
std::string_view member_name(FrameType t);
std::string_view member_name(ProtocolType t);

struct FrameHeader {
  uint8_t version = 1;
  FrameType frame_type = FrameType::Data;
  uint64_t sequence_number = 0;
  uint32_t length = 0;  // payload length, cut to its low 32 bits
  uint64_t timestamp = 0;  // milliseconds since the Unix epoch
  uint16_t flags = 0;
  uint16_t auth_tag_offset = 0;
};

struct Frame {
  FrameHeader header;
  std::string payload;
  std::string source_id;
  std::string target_id;
};

// The frame as one compact JSON object, members in declared order, the payload as an array
// of byte values. Fails (Serde) only when a text is not valid UTF-8.
Result<std::string> frame_to_json(const Frame& frame);
// The length frame_to_json would give, computed without writing the text.
Result<size_t> frame_json_size(const Frame& frame);

struct ProtocolStats {
  uint64_t messages_sent = 0;
  uint64_t messages_received = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t errors = 0;
  uint64_t active_connections = 0;  // nothing counts connections yet
};

struct ConnectionInfo {
  std::string connection_id;
  std::string remote_address;
  std::string local_address;
  uint64_t established_at = 0;  // milliseconds since the Unix epoch
  uint64_t last_activity = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  ConnectionState state = ConnectionState::Disconnected;
  ProtocolType protocol = ProtocolType::Global;
  SecurityLevel security_level = SecurityLevel::Standard;
};

struct ProtocolConfig {
  ProtocolType default_protocol = ProtocolType::Global;
};

struct MessageFlags {
  uint16_t bits = 0;
};

struct ConnectionStats {
  uint64_t frames_sent = 0;
  uint64_t frames_received = 0;
};

}  // namespace zolk::protocol
