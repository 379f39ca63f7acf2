// Session records and the session manager. The manager holds a timeout and the per-user
// limit; the operations that would create, find or end sessions are not offered yet, so
// it holds no sessions. Covered by tests/python/test_auth.py.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace zolk::auth {

// A plain value; no field is checked against another.
struct Session {
  std::string id;
  std::string user_id;
  uint64_t created_at = 0;  // whole seconds since the Unix epoch
  uint64_t last_accessed = 0;
  uint64_t expires_at = 0;
  std::unordered_map<std::string, std::string> data;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
};

// Default lifetime of a session built without an expiry: 8 hours.
inline constexpr uint64_t kDefaultSessionSecs = 28800;

// What a field left out becomes, counted from `now` (whole seconds since the epoch): a fresh
// version-4 UUID, `now` for both times, now + 8 hours (saturating) for the expiry, no data.
struct SessionFields {
  std::optional<std::string> id;
  std::string user_id;
  std::optional<uint64_t> created_at;
  std::optional<uint64_t> last_accessed;
  std::optional<uint64_t> expires_at;
  std::optional<std::unordered_map<std::string, std::string>> data;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
};
Session make_session(SessionFields fields);  // reads the wall clock (0 before the epoch)
Session make_session_at(uint64_t now, SessionFields fields);

class SessionManager {
 public:
  static constexpr uint64_t kMaxSessionsPerUser = 5;

  explicit SessionManager(uint64_t timeout_secs) : timeout_secs_(timeout_secs) {}
  uint64_t timeout_secs() const { return timeout_secs_; }

 private:
  uint64_t timeout_secs_;
};

}  // namespace zolk::auth
