// What a replaced file keeps (kept_metadata_internal.h): its owner, group and mode, and its
// extended attributes copied by name. The access ACL is one of them (system.posix_acl_access);
// there is no libacl here, and its bytes are read only as far as narrowed_mode needs.
#include "fs/kept_metadata_internal.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/os_error.h"

namespace zolk::fs::kept_metadata {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

// The access ACL's bytes (the kernel's posix_acl_xattr format): a version (2) in 4 bytes, then
// entries of 8: a tag and the permissions in 2 bytes each and an id in 4, all little-endian.
constexpr uint32_t kAclVersion = 2;
constexpr size_t kAclHeaderBytes = 4;
constexpr size_t kAclEntryBytes = 8;
constexpr uint32_t kAclUserObj = 0x01;
constexpr uint32_t kAclGroupObj = 0x04;
constexpr uint32_t kAclGroup = 0x08;
constexpr uint32_t kAclMask = 0x10;
constexpr uint32_t kAclOther = 0x20;

uint32_t little_endian(std::string_view bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i-- > 0;) value = value << 8 | uint8_t(bytes[at + i]);
  return value;
}

bool reads_as_acl(std::string_view acl) {
  return acl.size() >= kAclHeaderBytes && (acl.size() - kAclHeaderBytes) % kAclEntryBytes == 0 &&
         little_endian(acl, 0, 4) == kAclVersion;
}

// The access ACL `acl` with every entry but the owner's granting nothing: the same users and
// groups named, none of them let in.
std::string owner_alone(std::string_view acl) {
  std::string narrowed(acl);
  for (size_t at = kAclHeaderBytes; at < narrowed.size(); at += kAclEntryBytes) {
    if (little_endian(narrowed, at, 2) != kAclUserObj) narrowed[at + 2] = narrowed[at + 3] = 0;
  }
  return narrowed;
}

// What the access ACL `acl` granted every member of its owning group, of each of its named
// groups, and everyone else: a member of a named group is judged by the group entries it
// matches, never by the other entry, and the mask bounds the group entries. `masked` when it
// has a mask.
mode_t granted_to_every_group(std::string_view acl, bool& masked) {
  mode_t granted = 07;
  masked = false;
  for (size_t at = kAclHeaderBytes; at < acl.size(); at += kAclEntryBytes) {
    const uint32_t tag = little_endian(acl, at, 2);
    if (tag == kAclGroupObj || tag == kAclGroup || tag == kAclMask || tag == kAclOther)
      granted &= little_endian(acl, at + 2, 2) & 07;
    if (tag == kAclMask) masked = true;
  }
  return granted;
}

// The access ACL `acl` with its owning group's and other entries granting `permissions`.
void set_group_and_other(std::string& acl, mode_t permissions) {
  for (size_t at = kAclHeaderBytes; at < acl.size(); at += kAclEntryBytes) {
    const uint32_t tag = little_endian(acl, at, 2);
    if (tag != kAclGroupObj && tag != kAclOther) continue;
    acl[at + 2] = char(permissions);
    acl[at + 3] = 0;
  }
}

// What `call(buffer, size)` gives, an l*xattr call that tells the size it needs when given
// none, asked again while what it gives grows between the two calls (ERANGE).
template <typename Call>
std::error_code read_sized(Call call, std::string& out) {
  for (;;) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) return errno_code(errno);
    out.resize(size_t(size));
    if (size == 0) return {};
    ssize_t n = call(out.data(), out.size());
    if (n >= 0) {
      out.resize(size_t(n));
      return {};
    }
    if (errno != ERANGE) return errno_code(errno);
  }
}

// The names of the file's attributes; none where its file system holds none.
std::error_code attribute_names(const std::filesystem::path& path, std::vector<std::string>& names) {
  std::string list;  // each name ends with a NUL
  std::error_code ec = read_sized([&](char* buf, size_t size) { return ::llistxattr(path.c_str(), buf, size); }, list);
  if (ec.value() == ENOTSUP) return {};
  if (ec) return ec;
  for (size_t at = 0; at < list.size();) {
    size_t end = std::min(list.find('\0', at), list.size());
    names.emplace_back(list, at, end - at);
    at = end + 1;
  }
  return {};
}

// Whether a failed lgetxattr says the process may not read the attribute (user.* of a file it
// may not read), or that it went meanwhile.
bool may_not_read(int err) { return err == EACCES || err == EPERM || err == ENODATA; }

// Whether a failed fchown says the process may not give a file that owner or group: not
// privileged (EPERM), or in a user namespace that does not map the id (EINVAL). The new file
// then stays the process's, as a file it makes is.
bool may_not_chown(int err) { return err == EPERM || err == EINVAL; }

// Whether a failed fsetxattr says the process may not give the file that attribute: one its
// privileges do not reach (EPERM, EACCES: security.*, trusted.*), one the file system does not
// hold (ENOTSUP), or an ACL naming a user or group that a user namespace does not map (EINVAL).
bool may_not_set(int err) { return err == EPERM || err == EACCES || err == ENOTSUP || err == EINVAL; }

// The owner and group, where the process may give them; `now` is the file's fstat after. A
// change of owner clears the set-user-ID and set-group-ID bits, and file capabilities
// (security.capability), so it comes before the attributes and the mode. A process that may
// not give the owner may still give the group, any group it is in (#70): a member of the file's
// group rewriting it, the owner of a file of another group.
std::error_code keep_owner(int fd, const KeptMetadata& kept, struct stat& now) {
  if (::fchown(fd, kept.owner, kept.group) != 0) {
    if (!may_not_chown(errno)) return errno_code(errno);
    if (::fchown(fd, uid_t(-1), kept.group) != 0 && !may_not_chown(errno)) return errno_code(errno);
  }
  if (::fstat(fd, &now) != 0) return errno_code(errno);
  return {};
}

// The mode and ACL the file owned as `now` says is to have. A set-ID bit of an owner or group
// the file does not keep is dropped: it would make the program run as the writer, or in the
// writer's group, not as the one it was set for.
Grants grants_for(const KeptMetadata& kept, const struct stat& now) {
  Grants grants{kept.mode, std::nullopt};
  for (const Attribute& attribute : kept.attributes) {
    if (attribute.name == kAccessAcl) grants.acl = attribute.value;
  }
  if (now.st_uid != kept.owner) grants.mode &= ~mode_t(S_ISUID);
  if (now.st_gid == kept.group) return grants;
  grants.mode &= ~mode_t(S_ISGID);
  return for_another_group(std::move(grants));
}

// Sets one attribute; `set` false when the process may not give it (may_not_set).
std::error_code set_attribute(int fd, const Attribute& attribute, bool& set) {
  set = ::fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) == 0;
  if (set || may_not_set(errno)) return {};
  return errno_code(errno);
}

// Sets the access ACL `acl` in two steps, the first granting only the owner (owner_alone).
// Setting an ACL, tmpfs gives the mode the ACL's bits a moment before it holds the ACL, and a
// permission check in that moment reads the ACL the file had: with none, the mode's bits alone
// would let in the owning group that the ACL refuses. After the first step, that moment reads an
// ACL that lets in no one but the owner; file systems that hold the ACL first (ext4) read it
// with the mode of the first step, whose group and other bits are empty. `set` false when the
// process may not give it; the first step may then be in place.
std::error_code set_acl(int fd, const Attribute& acl, bool& set) {
  if (reads_as_acl(acl.value)) {
    std::error_code ec = set_attribute(fd, {kAccessAcl, owner_alone(acl.value)}, set);
    if (ec || !set) return ec;
  }
  return set_attribute(fd, acl, set);
}

// The attributes, the access ACL last, while the file is still its owner's alone. The ACL set
// gives the mode the old one's grants, its mask among them, and replaces whatever ACL the file
// took from its folder's default ACL. An old file without an ACL has that one taken away
// (named users and groups would get what the mode's group bits, its mask, allow), and an ACL
// the file cannot have leaves the mode narrowed (and no ACL).
std::error_code keep_attributes(int fd, const KeptMetadata& kept, Grants& grants) {
  bool set = false;
  for (const Attribute& attribute : kept.attributes) {
    if (attribute.name == kAccessAcl) continue;
    if (std::error_code ec = set_attribute(fd, attribute, set)) return ec;
  }
  if (grants.acl) {
    if (std::error_code ec = set_acl(fd, {kAccessAcl, *grants.acl}, set)) return ec;
    if (set) return {};
    grants.mode = narrowed_mode(grants.mode, *grants.acl);
  }
  if (::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) return errno_code(errno);
  return {};
}

}  // namespace

std::error_code read(const std::filesystem::path& path, const struct stat& st, KeptMetadata& kept) {
  kept = KeptMetadata{st.st_mode & 07777, st.st_uid, st.st_gid, {}};
  std::vector<std::string> names;
  if (std::error_code ec = attribute_names(path, names)) return ec;
  for (std::string& name : names) {
    std::string value;
    std::error_code ec = read_sized(
        [&](char* buf, size_t size) { return ::lgetxattr(path.c_str(), name.c_str(), buf, size); }, value);
    if (ec && may_not_read(ec.value())) continue;
    if (ec) return ec;
    kept.attributes.push_back({std::move(name), std::move(value)});
  }
  return {};
}

// Narrow first, widen last: the file, made its writer's alone, takes its owner and group, then
// its attributes and ACL, and its mode only at the end, so that it never grants more than the
// old file, at any moment. A descriptor another user opens meanwhile keeps its access after the
// rename, to read and write what is then the live file. Given the old mode before its ACL, the
// file let in the owning group that the ACL refuses; given it before the ACL it took from its
// folder's default ACL was taken away, the users that ACL names (an fchmod sets an ACL's mask
// from the mode's group bits).
const char* give(int fd, const KeptMetadata& kept, std::error_code& ec) {
  struct stat now;
  if ((ec = keep_owner(fd, kept, now))) return "chmod";
  Grants grants = grants_for(kept, now);
  if ((ec = keep_attributes(fd, kept, grants))) return "setxattr";
  // Under the ACL just set, the mode's group bits are its mask already: the fchmod gives the
  // set-ID and sticky bits, and the mode itself to a file without an ACL.
  if (::fchmod(fd, grants.mode) != 0) {
    ec = errno_code(errno);
    return "chmod";
  }
  return nullptr;
}

mode_t narrowed_mode(mode_t mode, std::string_view acl) {
  const mode_t owner_only = mode & ~mode_t(S_IRWXG | S_IRWXO);
  if (!reads_as_acl(acl)) return owner_only;
  mode_t group = 0, mask = 07, other = 0;  // an entry missing grants nothing; a mask missing, all
  for (size_t at = kAclHeaderBytes; at < acl.size(); at += kAclEntryBytes) {
    const uint32_t tag = little_endian(acl, at, 2);
    const mode_t permissions = little_endian(acl, at + 2, 2) & 07;
    if (tag == kAclGroupObj) group = permissions;
    if (tag == kAclMask) mask = permissions;
    if (tag == kAclOther) other = permissions;
  }
  return owner_only | (mode & ((group & mask) << 3)) | (mode & other);
}

Grants for_another_group(Grants grants) {
  mode_t shared = grants.mode >> 3 & grants.mode & 07;  // without an ACL: the group's and others' bits
  bool masked = false;
  if (grants.acl) {
    const bool readable = reads_as_acl(*grants.acl);
    shared = readable ? granted_to_every_group(*grants.acl, masked) : 0;
    if (readable) set_group_and_other(*grants.acl, shared);
  }
  // Under a mask the mode's group bits are the mask, which named users and groups keep.
  const mode_t group_bits = masked ? grants.mode & S_IRWXG : shared << 3;
  grants.mode = (grants.mode & ~mode_t(S_IRWXG | S_IRWXO)) | group_bits | shared;
  return grants;
}

}  // namespace zolk::fs::kept_metadata
