// Building session records; see sessions.h.
#include "auth/sessions.h"

#include "platform/clock.h"
#include "platform/random.h"

namespace zolk::auth {

Session make_session(SessionFields fields) {
  return make_session_at(platform::unix_micros() / 1000000, std::move(fields));
}

Session make_session_at(uint64_t now, SessionFields f) {
  // The default expiry counts from now even when a creation time is given.
  uint64_t default_expiry = kDefaultSessionSecs > UINT64_MAX - now ? UINT64_MAX : now + kDefaultSessionSecs;
  return Session{
      f.id ? std::move(*f.id) : platform::uuid_v4(),
      std::move(f.user_id),
      f.created_at.value_or(now),
      f.last_accessed.value_or(now),
      f.expires_at.value_or(default_expiry),
      f.data ? std::move(*f.data) : std::unordered_map<std::string, std::string>{},
      std::move(f.ip_address),
      std::move(f.user_agent),
  };
}

}  // namespace zolk::auth
