// The revocation list: token texts that must no longer be accepted, each with a record of its
// owner, times and reason, kept in process memory and capped at 10000 tokens.
// Covered by tests/native/auth/revocation_test.cpp and tests/python/test_auth.py.
//
// Checking a token (jwt.h) does not consult the list; a caller who wants revocation asks it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zolk::auth {

struct RevokedTokenInfo {
  std::string token_id;  // identifies the record, not the token: a fresh version-4 UUID
  std::string user_id;
  uint64_t revoked_at = 0;  // whole seconds since the Unix epoch
  uint64_t expires_at = 0;  // the record may be dropped from this second on
  std::optional<std::string> reason;
};

// All methods may be called from any number of threads at once. Lookups share one lock;
// revoking, sweeping and removing take it alone, so the cap holds at every moment. Times are
// the wall clock's whole seconds (0 before the epoch) unless given. A moved-from list may only
// be destroyed or assigned to.
class RevocationList {
 public:
  static constexpr size_t kMaxRevokedTokens = 10000;

  RevocationList();
  ~RevocationList();
  RevocationList(RevocationList&&) noexcept;
  RevocationList& operator=(RevocationList&&) noexcept;

  // Records `token` (replacing an earlier record of it) until now plus `ttl_secs`, saturating
  // at 2^64 - 1; then drops expired records, then, past the cap, the records that expire
  // soonest: the token just revoked goes only when it is itself the soonest to expire.
  void revoke_token(std::string_view token, std::string_view user_id, std::optional<std::string> reason,
                    uint64_t ttl_secs);
  void revoke_token_at(uint64_t now, std::string_view token, std::string_view user_id,
                       std::optional<std::string> reason, uint64_t ttl_secs);

  // True while the token has a record, expired or not: expired records leave at the next
  // sweep, not at their expiry.
  bool is_revoked(std::string_view token) const;

  // Whether any revoked token belongs to `user_id` (compared exactly). Nothing is removed:
  // revoking by user never makes a token valid again.
  bool has_user_revocations(std::string_view user_id) const;

  size_t revoked_count() const;

  // Drops the records expired at the given time (the wall clock by default); their number.
  size_t cleanup();
  size_t cleanup_at(uint64_t now);

  void remove_revoked_token(std::string_view token);

  // A copy of the token's record, for inspection.
  std::optional<RevokedTokenInfo> info(std::string_view token) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zolk::auth
