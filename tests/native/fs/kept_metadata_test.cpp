// kept_metadata::narrowed_mode: the mode a rewritten file gets when it cannot have the old
// file's ACL, read from the ACL's bytes; kept_metadata::for_another_group: the mode and ACL of
// one that cannot keep the old file's group. Whole ACLs the kernel hands out are covered through
// the writes in tests/python/test_fs.py; here the shapes it does not (no mask, bytes that do
// not read as an ACL) and the named groups' share in the narrowing.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "fs/kept_metadata_internal.h"

namespace zolk::fs {
namespace {

// One ACL entry as acl() lays it out: a two-byte tag, two bytes of permission bits and a four-byte
// id.
struct Entry {
  uint16_t tag, permissions;
  uint32_t id;
};

// The id written for entries that name no user or group: the owner, owning group, mask and other
// entries in the cases below.
constexpr uint32_t kNoId = 0xFFFFFFFF;
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;

// Appends the low `bytes` bytes of value, least significant first; 0x0102 with bytes 2 appends
// 0x02 then 0x01.
void append_little_endian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char(value >> (8 * i) & 0xFF);
}

// A four-byte version, 2 unless given, then eight bytes per entry, so n entries make 4 + 8n bytes
// and acl({}) is the header alone.
std::string acl(std::initializer_list<Entry> entries, uint32_t version = 2) {
  std::string bytes;
  append_little_endian(bytes, version, 4);
  for (const Entry& e : entries) {
    append_little_endian(bytes, e.tag, 2);
    append_little_endian(bytes, e.permissions, 2);
    append_little_endian(bytes, e.id, 4);
  }
  return bytes;
}

TEST(NarrowedMode, GroupAndOtherBitsNoWiderThanTheAclGaveThem) {
  struct Case {
    const char* what;
    mode_t mode;
    std::string acl;
    mode_t narrowed;
  };
  // The mask reads 4 only because of the named user; the owning group's own entry is 0, so the
  // group bits narrow to 0 and 0640 becomes 0600.
  const std::string named_user_reads =
      acl({{kUserObj, 6, kNoId}, {kUser, 4, 1000}, {kGroupObj, 0, kNoId}, {kMask, 4, kNoId}, {kOther, 0, kNoId}});
  // Group bits come from the owning group's entry, limited by the mask when there is one, and
  // never exceed the mode; set-ID and sticky bits pass through; bytes that do not read as an ACL
  // clear the group and other bits. 0770 with a group entry of 7 under a mask of 5 gives 0750, and
  // the torn case keeps 13 = 4 + 8 + 1 bytes, cutting the second entry to one byte.
  const Case cases[] = {
      {"the mask widened by a named user", 0640, named_user_reads, 0600},
      {"set-ID and sticky bits stay", 06640, named_user_reads, 06600},
      {"the owning group's entry under the mask",
       0770,
       acl({{kUserObj, 7, kNoId}, {kGroupObj, 7, kNoId}, {kGroup, 5, 50}, {kMask, 5, kNoId}, {kOther, 0, kNoId}}),
       0750},
      {"no mask: the group's own entry",
       0755,
       acl({{kUserObj, 7, kNoId}, {kGroupObj, 1, kNoId}, {kOther, 5, kNoId}}),
       0715},
      {"never wider than the mode", 0600, acl({{kUserObj, 6, kNoId}, {kGroupObj, 7, kNoId}, {kOther, 7, kNoId}}), 0600},
      {"no entries: nothing", 0666, acl({}), 0600},
      {"another version", 0644, acl({{kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}, 1), 0600},
      {"a torn entry", 0644, acl({{kGroupObj, 4, kNoId}, {kOther, 4, kNoId}}).substr(0, 13), 0600},
      {"no bytes", 0644, "", 0600},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_metadata::narrowed_mode(c.mode, c.acl), c.narrowed) << c.what;
}

TEST(ForAnotherGroup, TheGroupAndOthersGetWhatTheOldGroupOthersAndNamedGroupsAllGot) {
  struct Case {
    const char* what;
    kept_metadata::Grants before, after;
  };
  // The new group and others each keep only what the old group, the others and every named group
  // had in common, and with a mask the mode's group bits follow the mask, which stays. 0664 has
  // group 6 and other 4, so both become 4: 0644. In the named user case the group's 4 under the
  // mask of 6 and the other 4 already agree, so nothing changes.
  const Case cases[] = {
      {"the group's bits no wider than the other bits", {0664, {}}, {0644, {}}},
      {"the other bits no wider than the group's", {0604, {}}, {0600, {}}},
      {"nothing shared: the owner's alone", {0640, {}}, {0600, {}}},
      {"set-ID and sticky bits stay", {07775, {}}, {07755, {}}},
      {"a named group refused: nothing, the mask stays",
       {0664,
        acl({{kUserObj, 6, kNoId}, {kGroupObj, 6, kNoId}, {kGroup, 0, 50}, {kMask, 6, kNoId}, {kOther, 4, kNoId}})},
       {0660,
        acl({{kUserObj, 6, kNoId}, {kGroupObj, 0, kNoId}, {kGroup, 0, 50}, {kMask, 6, kNoId}, {kOther, 0, kNoId}})}},
      {"a named user's grant is the mask's, not the group's",
       {0664,
        acl({{kUserObj, 6, kNoId}, {kUser, 6, 1000}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 4, kNoId}})},
       {0664,
        acl({{kUserObj, 6, kNoId}, {kUser, 6, 1000}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 4, kNoId}})}},
      {"the mask bounds the other entry",
       {0646,
        acl({{kUserObj, 6, kNoId}, {kUser, 4, 1000}, {kGroupObj, 6, kNoId}, {kMask, 4, kNoId}, {kOther, 6, kNoId}})},
       {0644,
        acl({{kUserObj, 6, kNoId}, {kUser, 4, 1000}, {kGroupObj, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 4, kNoId}})}},
      {"no mask: the group's bits are its entry",
       {0754, acl({{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOther, 4, kNoId}})},
       {0744, acl({{kUserObj, 7, kNoId}, {kGroupObj, 4, kNoId}, {kOther, 4, kNoId}})}},
      {"bytes that do not read as an ACL: nothing", {0644, "torn"}, {0600, "torn"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kept_metadata::for_another_group(c.before), c.after) << c.what;
}

}  // namespace
}  // namespace zolk::fs
