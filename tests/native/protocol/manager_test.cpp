/*
 * Tests ProtocolManager: the byte-exact receipt from build_response_data, the layout and counting
 * of send_message replies, the failure reply for a frame that cannot be written, sequence numbers
 * under concurrent senders, and unix_millis rounding. ProtocolManagerTestPeer locks the manager's
 * own statistics, initialization and connection mutexes from another thread while a test body
 * runs. The tests expect the manager never to wait on a held lock: statistics read as zeros and
 * updates are lost and logged, initialize reports false, and connection queries answer nothing.
 */
#include "protocol/manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "platform/log_facade.h"

namespace zolk::protocol {

// Holds one of the manager's locks from another thread, as a concurrent caller would.
struct ProtocolManagerTestPeer {
  template <class F>
  static void with_lock_held(std::shared_mutex& m, F&& body) {
    // The held latch lets the body start only once the other thread owns the lock exclusively; the
    // done latch keeps the lock owned until the body has returned, and join waits for its release.
    std::latch held(1), done(1);
    std::thread holder([&] {
      std::unique_lock lock(m);
      held.count_down();
      done.wait();
    });
    held.wait();
    body();
    done.count_down();
    holder.join();
  }
  // Each accessor returns the manager's member by reference, so the holder thread locks the very
  // mutex the manager uses.
  static std::shared_mutex& stats_mutex(ProtocolManager& m) { return m.stats_mutex_; }
  static std::shared_mutex& initialized_mutex(ProtocolManager& m) { return m.initialized_mutex_; }
  static std::shared_mutex& connections_mutex(ProtocolManager& m) { return m.connections_mutex_; }
};

namespace {

using Peer = ProtocolManagerTestPeer;
using nlohmann::ordered_json;

std::string bytes_of(const ordered_json& array) {
  std::string out;
  // Reverses the byte-array encoding: each element is read as an int and narrowed to one char.
  for (const auto& b : array) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

// Rebuilds the frame send_message sends, leaving the other header fields at their defaults, so
// that the test can recompute that frame's JSON length and its receipt.
Frame frame_for(std::string payload, std::string target, uint64_t sequence, uint64_t timestamp) {
  Frame f;
  f.header.sequence_number = sequence;
  f.header.length = static_cast<uint32_t>(payload.size());
  f.header.timestamp = timestamp;
  f.payload = std::move(payload);
  f.source_id = ProtocolManager::kSourceId;
  f.target_id = std::move(target);
  return f;
}

TEST(ProtocolManager, ReceiptIsByteExactWithMembersInOneOrder) {
  ProtocolManager m;
  Frame f = frame_for("abc", "ignored", 0, 0);
  // The receipt's target comes from the first argument, not the frame's target_id ("ignored");
  // quote, backslash and newline are escaped, while non-ASCII bytes pass through unescaped.
  // payload_size is 3 from "abc".
  EXPECT_EQ(m.build_response_data("d\"ev\\1\n\xc3\xa9", f, 7, 1700000000123),
            R"({"status":"delivered","target":"d\"ev\\1\n)" "\xc3\xa9" R"(","source":"protocol_manager",)"
            R"("sequence":7,"timestamp":1700000000123,"frame_type":"Data","payload_size":3,"protocol":"Global",)"
            R"("delivery":{"delivered_at":1700000000123,"hops":1,"route":["protocol_manager","d\"ev\\1\n)"
            "\xc3\xa9" R"("]}})");
  // A target that is not UTF-8 yields an empty string instead of a receipt.
  EXPECT_EQ(m.build_response_data("bad\xff", f, 7, 1), "");
}

TEST(ProtocolManager, SendRepliesWithReceiptAndCountsBothTexts) {
  ProtocolManager m;
  const std::string target = "node \"7\"";
  uint64_t frame_bytes = 0, receipt_bytes = 0;
  // Sequence numbers start at 0 and rise by one with each send on the same manager.
  for (uint64_t expected_sequence : {0u, 1u}) {
    std::string reply = m.send_message(target, "payload");
    ordered_json j = ordered_json::parse(reply);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "sequence_number", "target_id", "response_data", "timestamp"}));
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["sequence_number"], expected_sequence);
    EXPECT_EQ(j["target_id"], target);
    // The reply is exactly that record written compactly, escapes and all.
    EXPECT_EQ(reply, j.dump());

    uint64_t ts = j["timestamp"];
    Frame sent = frame_for("payload", target, expected_sequence, ts);
    // response_data carries the receipt as an array of byte values, not as a string.
    std::string receipt = bytes_of(j["response_data"]);
    EXPECT_EQ(receipt, m.build_response_data(target, sent, expected_sequence, ts));
    frame_bytes += frame_to_json(sent).value().size();
    receipt_bytes += receipt.size();
  }
  ProtocolStats s = m.stats();
  EXPECT_EQ(s.messages_sent, 2u);
  EXPECT_EQ(s.messages_received, 2u);
  // bytes_sent adds up the length of each frame's JSON; bytes_received adds up the length of each
  // receipt.
  EXPECT_EQ(s.bytes_sent, frame_bytes);  // the frames' JSON, not the payloads
  EXPECT_EQ(s.bytes_received, receipt_bytes);
  EXPECT_EQ(s.errors, 0u);
}

TEST(ProtocolManager, UnwritableFrameGivesFailureReplyAndCountsAnError) {
  ProtocolManager m;
  // The reply would carry the same bad target, so its fixed fallback stands in for it.
  EXPECT_EQ(m.send_message("bad\xff", "x"), R"({"success":false,"error":"Serialization failed"})");
  ProtocolStats s = m.stats();
  EXPECT_EQ(s.errors, 1u);
  EXPECT_EQ(s.messages_sent, 0u);
  EXPECT_EQ(s.messages_received, 0u);
  // The number was consumed all the same.
  EXPECT_EQ(ordered_json::parse(m.send_message("ok", ""))["sequence_number"], 1);
}

TEST(ProtocolManager, HeldStatisticsLockLosesTheUpdateAndReportsIt) {
  ProtocolManager m;
  std::string reply;
  ProtocolStats during;
  std::vector<std::string> events;  // the errors reported, as "target text"
  {
    test::LogCapture log;
    // The send completes and succeeds while the statistics lock is held; only its statistics
    // update is dropped.
    Peer::with_lock_held(Peer::stats_mutex(m), [&] {
      reply = m.send_message("t", "x");
      during = m.stats();
    });
    for (const test::LoggedLine& line : log.lines())
      if (line.level == platform::LogLevel::Error) events.push_back(line.target + " " + line.text);
  }
  EXPECT_EQ(ordered_json::parse(reply)["success"], true);
  EXPECT_EQ(events, std::vector<std::string>{"zolk::protocol Failed to update protocol stats: operation would block"});
  EXPECT_EQ(during.messages_sent, 0u);  // a held lock reads as all zeros
  EXPECT_EQ(m.stats().messages_sent, 0u);
  EXPECT_EQ(m.stats().messages_received, 0u);
}

TEST(ProtocolManager, InitializeSetsProtocolEvenWhenTheFlagIsHeld) {
  ProtocolManager m;
  EXPECT_EQ(m.default_protocol(), ProtocolType::Global);
  bool ok = true;
  // initialize reports false when its flag lock is held, yet the default protocol is changed
  // anyway; the second call, with no lock held, returns true.
  Peer::with_lock_held(Peer::initialized_mutex(m), [&] { ok = m.initialize({ProtocolType::Private}); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(m.default_protocol(), ProtocolType::Private);
  EXPECT_TRUE(m.initialize({ProtocolType::Private}));
  std::string receipt = bytes_of(ordered_json::parse(m.send_message("t", ""))["response_data"]);
  EXPECT_EQ(ordered_json::parse(receipt)["protocol"], "Private");
}

TEST(ProtocolManager, ConnectionTableIsEmptyAndHeldLockAnswersNothing) {
  ProtocolManager m;
  EXPECT_EQ(m.connection_info("c1"), std::nullopt);
  EXPECT_FALSE(m.close_connection("c1"));
  Peer::with_lock_held(Peer::connections_mutex(m), [&] {
    EXPECT_EQ(m.connection_info("c1"), std::nullopt);
    EXPECT_FALSE(m.close_connection("c1"));
  });
}

TEST(ProtocolManager, ConcurrentSendersNeverShareASequenceNumber) {
  ProtocolManager m;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        seen[t].push_back(ordered_json::parse(m.send_message("t", "x"))["sequence_number"]);
    });
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  // With 2000 distinct numbers and a maximum of 1999, the numbers handed out are exactly 0 through
  // 1999, with no gaps or repeats.
  EXPECT_EQ(*all.rbegin(), uint64_t(kThreads * kEach - 1));
}

TEST(ProtocolManager, TimestampsAreWholeMillisecondsAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  // Whole milliseconds are truncated, not rounded: 123999999 ns becomes 123 ms. Times before the
  // epoch, and the epoch itself, give 0.
  EXPECT_EQ(unix_millis(system_clock::time_point(seconds(1700000000) + nanoseconds(123999999))), 1700000000123u);
  EXPECT_EQ(unix_millis(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(unix_millis(system_clock::time_point()), 0u);
}

}  // namespace
}  // namespace zolk::protocol
