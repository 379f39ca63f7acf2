// Sending, receipts and replies of the protocol manager, and its lock-trying accessors.
// Covered by tests/native/protocol/manager_test.cpp and tests/python/test_protocol.py.
#include "protocol/manager.h"

#include <mutex>

#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/log_facade.h"

namespace zolk::protocol {
namespace {

// These are returned only when write_reply itself refuses. A target that is not UTF-8 makes
// frame_json_size fail and then makes write_reply fail on the same target. So
// send_message("a\xFF", ...) returns kFailureFallback, and the error text is not shown.
constexpr std::string_view kSuccessFallback = R"({"success":true,"message":"Message sent"})";
constexpr std::string_view kFailureFallback = R"({"success":false,"error":"Serialization failed"})";


// The reply record as compact JSON; nullopt when the target is not valid UTF-8.
std::optional<std::string> write_reply(bool success, uint64_t sequence, std::string_view target,
                                       std::string_view response_data, uint64_t timestamp) {
  // Only the target is checked, because response_data is written as byte values, which need no
  // UTF-8.
  if (!platform::is_valid_utf8(target)) return std::nullopt;
  std::string out;
  out.reserve(96 + platform::json_string_size(target) + 4 * response_data.size());
  // The members come in one fixed order, and response_data carries the receipt as numbers rather
  // than as nested JSON.
  out += success ? R"({"success":true,"sequence_number":)" : R"({"success":false,"sequence_number":)";
  platform::append_json_unsigned(out, sequence);
  out += R"(,"target_id":)";
  platform::append_json_string(out, target);
  out += R"(,"response_data":)";
  platform::append_json_byte_array(out, response_data);
  out += R"(,"timestamp":)";
  platform::append_json_unsigned(out, timestamp);
  out += '}';
  return out;
}

}  // namespace

// duration_cast truncates toward zero, which rounds down once negative times are excluded: 1999
// microseconds past the epoch give 1.
uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Takes the stats lock exclusively without waiting. If a stats() call holds it shared, or another
// update holds it, this update is lost.
template <class F>
bool ProtocolManager::try_update_stats(F&& update) {
  std::unique_lock lock(stats_mutex_, std::try_to_lock);
  if (!lock) return false;
  update(stats_);
  return true;
}

std::string ProtocolManager::send_message(std::string_view target, std::string payload) {
  const uint64_t timestamp = unix_millis(std::chrono::system_clock::now());
  // Consumed whatever happens below.
  const uint64_t sequence = sequence_counter_.fetch_add(1);

  Frame frame;
  frame.header.sequence_number = sequence;
  frame.header.length = static_cast<uint32_t>(payload.size());
  frame.header.timestamp = timestamp;
  // The length was read from payload before this move; reading it afterwards would not see the
  // original size.
  frame.payload = std::move(payload);
  frame.source_id = kSourceId;
  frame.target_id = target;

  // Only the length of the frame's JSON is counted, so it is computed, not written.
  Result<size_t> frame_size = frame_json_size(frame);
  // The frame's source is the constant kSourceId, so only a target that is not UTF-8 reaches this
  // branch. The sequence number is still consumed.
  if (!frame_size) {
    try_update_stats([](ProtocolStats& s) { s.errors += 1; });
    std::string why = "Serialization error: " + frame_size.error().text();
    auto reply = write_reply(false, sequence, target, why, timestamp);
    return reply ? std::move(*reply) : std::string(kFailureFallback);
  }
  // bytes_sent is the length of the frame's JSON, not of the payload. Losing this update, unlike
  // losing the next one, is not logged.
  try_update_stats([&](ProtocolStats& s) {
    s.messages_sent += 1;
    s.bytes_sent += *frame_size;
  });

  // The receipt stands in for an answer from the target: its size is counted as received although
  // nothing was transmitted.
  std::string receipt = build_response_data(target, frame, sequence, timestamp);
  bool counted = try_update_stats([&](ProtocolStats& s) {
    s.messages_received += 1;
    s.bytes_received += receipt.size();
  });
  if (!counted)
    platform::log_event(platform::LogLevel::Error, "zolk::protocol", "Failed to update protocol stats: operation would block");

  auto reply = write_reply(true, sequence, target, receipt, timestamp);
  return reply ? std::move(*reply) : std::string(kSuccessFallback);
}

// Python can also reach this with any frame, so the frame's source gets its own UTF-8 check
// alongside the target.
std::string ProtocolManager::build_response_data(std::string_view target, const Frame& frame, uint64_t sequence,
                                                 uint64_t timestamp) const {
  std::string_view source = frame.source_id;
  if (!platform::is_valid_utf8(target) || !platform::is_valid_utf8(source)) return {};
  std::string out;
  out.reserve(220 + 2 * (platform::json_string_size(target) + platform::json_string_size(source)));
  out += R"({"status":"delivered","target":)";
  platform::append_json_string(out, target);
  out += R"(,"source":)";
  platform::append_json_string(out, source);
  out += R"(,"sequence":)";
  platform::append_json_unsigned(out, sequence);
  out += R"(,"timestamp":)";
  platform::append_json_unsigned(out, timestamp);
  out += R"(,"frame_type":)";
  platform::append_json_string(out, member_name(frame.header.frame_type));
  out += R"(,"payload_size":)";
  platform::append_json_unsigned(out, frame.payload.size());
  out += R"(,"protocol":)";
  // This is the manager's current default protocol, which initialize sets, not a value taken from
  // the frame.
  platform::append_json_string(out, member_name(default_protocol()));
  out += R"(,"delivery":{"delivered_at":)";
  platform::append_json_unsigned(out, timestamp);
  // Every receipt has one hop and a two-entry route, source then target.
  out += R"(,"hops":1,"route":[)";
  platform::append_json_string(out, source);
  out += ',';
  platform::append_json_string(out, target);
  out += "]}}";
  return out;
}

// The store is atomic and comes before the lock attempt, so it takes effect even when the lock is
// busy.
bool ProtocolManager::initialize(const ProtocolConfig& config) {
  default_protocol_.store(config.default_protocol);
  std::unique_lock lock(initialized_mutex_, std::try_to_lock);
  if (!lock) return false;
  initialized_ = true;
  return true;
}

// The view becomes a std::string for the lookup because the map's key is std::string. A found
// entry is returned as a copy made under the shared lock.
std::optional<ConnectionInfo> ProtocolManager::connection_info(std::string_view connection_id) const {
  std::shared_lock lock(connections_mutex_, std::try_to_lock);
  if (!lock) return std::nullopt;
  auto it = connections_.find(std::string(connection_id));
  if (it == connections_.end()) return std::nullopt;
  return it->second;
}

bool ProtocolManager::close_connection(std::string_view connection_id) {
  std::unique_lock lock(connections_mutex_, std::try_to_lock);
  if (!lock) return false;
  return connections_.erase(std::string(connection_id)) > 0;
}

// Readers share this lock. While any reader holds it, every try_update_stats call fails and that
// counter update is lost.
ProtocolStats ProtocolManager::stats() const {
  std::shared_lock lock(stats_mutex_, std::try_to_lock);
  if (!lock) return {};
  return stats_;
}

}  // namespace zolk::protocol
