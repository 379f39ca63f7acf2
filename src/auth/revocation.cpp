// The revocation list; see revocation.h.
//
// Records are kept in a hash map by token and indexed by expiry in an ordered multimap, so a
// sweep and an eviction each touch only the records they drop instead of scanning them all.
// The index points at the map's keys, which stay in place when the map rehashes.
// Among records with the same expiry the index keeps insertion order (a multimap inserts at
// the end of an equal range), so eviction takes the oldest of them and a token just revoked
// is evicted only when every other record outlives it.
#include "auth/revocation.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/string_hash.h"

namespace zolk::auth {
namespace {

uint64_t now_secs() { return platform::unix_micros() / 1000000; }

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

struct RevocationList::State {
  struct Entry;
  // Looked up by string_view without a copy of the token.
  using ByToken = platform::StringMap<Entry>;
  using ByExpiry = std::multimap<uint64_t, const std::string*>;
  struct Entry {
    RevokedTokenInfo info;
    ByExpiry::iterator expiry;
  };

  mutable std::shared_mutex mu;
  ByToken by_token;
  ByExpiry by_expiry;

  void erase(ByToken::iterator it) {
    by_expiry.erase(it->second.expiry);
    by_token.erase(it);
  }
  void erase_first_to_expire() { erase(by_token.find(*by_expiry.begin()->second)); }

  // Drops records expired at `now`, soonest first; how many.
  size_t sweep(uint64_t now) {
    size_t dropped = 0;
    for (; !by_expiry.empty() && by_expiry.begin()->first <= now; ++dropped) erase_first_to_expire();
    return dropped;
  }

  void evict_past_cap() {
    while (by_token.size() > kMaxRevokedTokens) erase_first_to_expire();
  }
};

RevocationList::RevocationList() : state_(std::make_unique<State>()) {}
RevocationList::~RevocationList() = default;
RevocationList::RevocationList(RevocationList&&) noexcept = default;
RevocationList& RevocationList::operator=(RevocationList&&) noexcept = default;

void RevocationList::revoke_token(std::string_view token, std::string_view user_id, std::optional<std::string> reason,
                                  uint64_t ttl_secs) {
  revoke_token_at(now_secs(), token, user_id, std::move(reason), ttl_secs);
}

void RevocationList::revoke_token_at(uint64_t now, std::string_view token, std::string_view user_id,
                                     std::optional<std::string> reason, uint64_t ttl_secs) {
  RevokedTokenInfo info{platform::uuid_v4(), std::string(user_id), now, saturating_add(now, ttl_secs),
                        std::move(reason)};
  std::unique_lock lock(state_->mu);
  State& s = *state_;
  auto it = s.by_token.find(token);
  if (it != s.by_token.end()) s.erase(it);
  it = s.by_token.emplace(std::string(token), State::Entry{std::move(info), {}}).first;
  it->second.expiry = s.by_expiry.emplace(it->second.info.expires_at, &it->first);
  s.sweep(now);
  s.evict_past_cap();
}

bool RevocationList::is_revoked(std::string_view token) const {
  std::shared_lock lock(state_->mu);
  return state_->by_token.find(token) != state_->by_token.end();
}

bool RevocationList::has_user_revocations(std::string_view user_id) const {
  std::shared_lock lock(state_->mu);
  for (const auto& [token, entry] : state_->by_token)
    if (entry.info.user_id == user_id) return true;
  return false;
}

size_t RevocationList::revoked_count() const {
  std::shared_lock lock(state_->mu);
  return state_->by_token.size();
}

size_t RevocationList::cleanup() { return cleanup_at(now_secs()); }

size_t RevocationList::cleanup_at(uint64_t now) {
  std::unique_lock lock(state_->mu);
  return state_->sweep(now);
}

void RevocationList::remove_revoked_token(std::string_view token) {
  std::unique_lock lock(state_->mu);
  auto it = state_->by_token.find(token);
  if (it != state_->by_token.end()) state_->erase(it);
}

std::optional<RevokedTokenInfo> RevocationList::info(std::string_view token) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->by_token.find(token);
  if (it == state_->by_token.end()) return std::nullopt;
  return it->second.info;
}

}  // namespace zolk::auth
