// The revocation list: records, sweeps, the cap and its eviction order, revocations by user,
// and 16 threads revoking, checking and sweeping one list.
#include "auth/revocation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

namespace zolk::auth {
namespace {

TEST(RevocationList, KeepsOneRecordPerTokenAndReplacesIt) {
  RevocationList l;
  l.revoke_token_at(100, "t", "alice", std::nullopt, 50);
  std::string first_id = l.info("t")->token_id;
  l.revoke_token_at(120, "t", "bob", "", 10);
  EXPECT_EQ(l.revoked_count(), 1u);
  RevokedTokenInfo info = *l.info("t");
  EXPECT_EQ(info.user_id, "bob");
  EXPECT_EQ(info.reason, "");
  EXPECT_EQ(info.revoked_at, 120u);
  EXPECT_EQ(info.expires_at, 130u);
  EXPECT_NE(info.token_id, first_id);
  EXPECT_EQ(info.token_id.size(), 36u);
  EXPECT_EQ(info.token_id[14], '4');
}

TEST(RevocationList, ExpiredRecordsStayRevokedUntilASweep) {
  RevocationList l;
  l.revoke_token_at(100, "zero", "u", std::nullopt, 0);  // expires as it is made: swept at once
  EXPECT_FALSE(l.is_revoked("zero"));
  l.revoke_token_at(100, "a", "u", std::nullopt, 10);
  l.revoke_token_at(100, "b", "u", std::nullopt, 20);
  l.revoke_token_at(100, "c", "u", std::nullopt, UINT64_MAX);  // saturates: never expires
  EXPECT_EQ(l.info("c")->expires_at, UINT64_MAX);
  // Past a's expiry but before any sweep, a is still revoked and counted.
  EXPECT_TRUE(l.is_revoked("a"));
  EXPECT_EQ(l.cleanup_at(109), 0u);
  EXPECT_EQ(l.cleanup_at(110), 1u);
  EXPECT_FALSE(l.is_revoked("a"));
  l.revoke_token_at(125, "d", "u", std::nullopt, 5);  // its own sweep drops b
  EXPECT_FALSE(l.is_revoked("b"));
  EXPECT_EQ(l.revoked_count(), 2u);
  EXPECT_EQ(l.cleanup_at(UINT64_MAX - 1), 1u);
  EXPECT_TRUE(l.is_revoked("c"));
  RevocationList empty;
  EXPECT_EQ(empty.cleanup(), 0u);
}

TEST(RevocationList, ByUserReportsWithoutLiftingAnyRevocation) {
  RevocationList l;
  for (const char* t : {"t1", "t2", "t3"}) l.revoke_token_at(100, t, "alice", "logout", 60);
  l.revoke_token_at(100, "t4", "bob", std::nullopt, 60);
  EXPECT_TRUE(l.has_user_revocations("alice"));
  EXPECT_FALSE(l.has_user_revocations("Alice"));
  EXPECT_FALSE(l.has_user_revocations("carol"));
  for (const char* t : {"t1", "t2", "t3", "t4"}) EXPECT_TRUE(l.is_revoked(t)) << t;
  l.remove_revoked_token("t4");
  l.remove_revoked_token("t4");
  EXPECT_FALSE(l.has_user_revocations("bob"));
  EXPECT_EQ(l.revoked_count(), 3u);
}

std::string token_name(size_t i) { return "token-" + std::to_string(i); }

TEST(RevocationList, AtTheCapEvictsTheRecordThatExpiresSoonest) {
  const size_t cap = RevocationList::kMaxRevokedTokens;
  RevocationList l;
  l.revoke_token_at(100, "short", "u", std::nullopt, 50);
  for (size_t i = 1; i < cap; ++i) l.revoke_token_at(100, token_name(i), "u", std::nullopt, 1000);
  EXPECT_EQ(l.revoked_count(), cap);
  l.revoke_token_at(100, "new", "u", std::nullopt, 1000);
  EXPECT_EQ(l.revoked_count(), cap);
  EXPECT_FALSE(l.is_revoked("short"));
  // Equal expiries: the oldest goes, never the token just revoked.
  l.revoke_token_at(100, "newer", "u", std::nullopt, 1000);
  EXPECT_FALSE(l.is_revoked(token_name(1)));
  EXPECT_TRUE(l.is_revoked("newer"));
  EXPECT_TRUE(l.is_revoked("new"));
  // The token just revoked goes when it is the one that expires soonest.
  l.revoke_token_at(100, "shortest", "u", std::nullopt, 1);
  EXPECT_FALSE(l.is_revoked("shortest"));
  EXPECT_TRUE(l.is_revoked(token_name(2)));
  // An expired record is swept before the cap applies, and nothing else is evicted.
  l.revoke_token_at(100, "soon", "u", std::nullopt, 1);  // evicts token-2
  l.revoke_token_at(101, "later", "u", std::nullopt, 1000);
  EXPECT_FALSE(l.is_revoked("soon"));
  EXPECT_TRUE(l.is_revoked(token_name(3)));
  EXPECT_EQ(l.revoked_count(), cap);
}

TEST(RevocationList, SixteenThreadsKeepTheCapAndLoseNoRevocation) {
  // Long-lived tokens stay below the cap; short-lived ones push the list past it, so every
  // eviction must take a short-lived record and no long-lived token may ever read as valid.
  const size_t cap = RevocationList::kMaxRevokedTokens;
  const int threads = 16, per_thread = 600;
  RevocationList l;
  std::atomic<int> unrevoked{0}, over_cap{0};
  auto name = [](const char* kind, int t, int i) {
    return std::string(kind) + std::to_string(t) + "-" + std::to_string(i);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        std::string token = name("long-", t, i);
        l.revoke_token_at(1000, token, "user-" + std::to_string(t), std::nullopt, 1000 + t);
        l.revoke_token_at(1000, name("short-", t, i), "u", "s", 1);
        if (!l.is_revoked(token)) ++unrevoked;
        if (l.revoked_count() > cap) ++over_cap;
        if (i % 100 == 99) l.cleanup_at(1001);
        if (i % 50 == 0 && !l.is_revoked(name("long-", t, i / 2))) ++unrevoked;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(unrevoked.load(), 0);
  EXPECT_EQ(over_cap.load(), 0);
  // However the sweeps fell, more short-lived revocations fill the list to the cap exactly.
  for (int i = 0; i < 1000; ++i) l.revoke_token_at(1000, name("extra-", 0, i), "u", std::nullopt, 1);
  EXPECT_EQ(l.revoked_count(), cap);
  size_t missing = 0;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i) missing += !l.is_revoked(name("long-", t, i));
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(l.cleanup_at(1001), cap - threads * per_thread);
  EXPECT_TRUE(l.has_user_revocations("user-15"));
}

}  // namespace
}  // namespace zolk::auth
