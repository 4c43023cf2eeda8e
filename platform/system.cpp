/*
 * Answers Windows questions about version, SIDs, tokens, privileges, ACLs and local memory from
 * Unix facts and a settable platform record. User and group ids are turned into SIDs as plain byte
 * vectors, so that comparing rights is comparing bytes; a token is a snapshot of these behind a
 * kernel handle. ACLs are unpacked into a list, changed there and packed again, and finally
 * reduced to file mode bits. The platform record and the enabled privileges are process-wide, each
 * under its own mutex. Most calls report failure through SetLastError, but SetEntriesInAclW
 * returns its error code.
 */
#include "platform/system.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/ntapi.h"
#include "platform/processes.h"
#include "platform/text.h"

namespace win {

namespace {

// ---- Version -------------------------------------------------------------

std::mutex g_platform_mutex;
// Guarded by g_platform_mutex. Readers take a whole copy through CurrentEmulatedPlatform, so they
// do not see a half-changed record.
EmulatedPlatform g_platform;

// The size must have been checked by GetVersionRecord. The extended record begins with the fields
// of the basic one, so the same writes through `base` serve both.
void FillVersion(void* record, DWORD size) {
  EmulatedPlatform p = CurrentEmulatedPlatform();
  auto* base = static_cast<OSVERSIONINFOW*>(record);
  base->dwMajorVersion = p.major;
  base->dwMinorVersion = p.minor;
  // Outside the NT platform the version is packed into the high word of the build number: 4.10
  // build 2222 becomes 0x040A08AE.
  base->dwBuildNumber = p.platform_id == VER_PLATFORM_WIN32_NT ? p.build : (p.major << 24 | p.minor << 16 | p.build);
  base->dwPlatformId = p.platform_id;
  std::u16string csd;
  if (p.platform_id == VER_PLATFORM_WIN32_NT && p.service_pack_major > 0) {
    // The minor number is added only when it is not zero: 2 and 0 give "Service Pack 2", 2 and 1
    // give "Service Pack 2.1".
    csd = u"Service Pack " + WideFromUtf8(std::to_string(p.service_pack_major));
    if (p.service_pack_minor > 0) csd += u"." + WideFromUtf8(std::to_string(p.service_pack_minor));
  }
  // Clearing the whole field first supplies the terminating null and removes whatever the caller's
  // record held.
  std::memset(base->szCSDVersion, 0, sizeof(base->szCSDVersion));
  std::copy(csd.begin(), csd.end(), base->szCSDVersion);
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = static_cast<OSVERSIONINFOEXW*>(record);
    ex->wServicePackMajor = p.service_pack_major;
    ex->wServicePackMinor = p.service_pack_minor;
    ex->wSuiteMask = p.suite_mask;
    ex->wProductType = p.product_type;
    ex->wReserved = 0;
  }
}

BOOL GetVersionRecord(void* record) {
  if (!record) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller must fill in the size before the call; it alone tells which of the two records lies
  // behind the pointer. Any other size is refused before a field is written.
  DWORD size = static_cast<OSVERSIONINFOW*>(record)->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  FillVersion(record, size);
  return TRUE;
}

// Each type bit owns three bits of the mask, at three times its index: VER_PLATFORMID is bit 3, so
// its condition lies in bits 9 to 11. `type_bit` must not be zero, as counting its trailing zeros
// would be undefined.
BYTE ConditionOf(ULONGLONG mask, DWORD type_bit) {
  int index = __builtin_ctz(type_bit);
  return static_cast<BYTE>((mask >> (3 * index)) & 7);
}

bool Compare(ULONGLONG system, ULONGLONG wanted, BYTE condition) {
  switch (condition) {
    case VER_EQUAL: return system == wanted;
    case VER_GREATER: return system > wanted;
    case VER_GREATER_EQUAL: return system >= wanted;
    case VER_LESS: return system < wanted;
    case VER_LESS_EQUAL: return system <= wanted;
    // VER_AND and VER_OR have a meaning for the suite mask alone, and VerifyVersionInfoW handles
    // them there. For any other field they fail the comparison.
    default: return false;
  }
}

// ---- SIDs ----------------------------------------------------------------

using SidBytes = std::vector<BYTE>;

// Builds the binary form: revision, count, six authority bytes, then four bytes for each
// subauthority. Two subauthorities give 8 + 2 * 4 = 16 bytes. The result always has its exact
// length, which lets SIDs be compared as vectors.
SidBytes MakeSid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> subs) {
  SidBytes sid(8 + 4 * subs.size());
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(subs.size());
  std::memcpy(&sid[2], authority.Value, 6);
  std::size_t at = 8;
  for (DWORD sub : subs) {
    std::memcpy(&sid[at], &sub, 4);
    at += 4;
  }
  return sid;
}

// Copies exactly the SID's own length. An invalid SID has length 0 and would give an empty vector,
// so callers check IsValidSid first.
SidBytes SidFrom(PSID sid) {
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return SidBytes(bytes, bytes + GetLengthSid(sid));
}

SidBytes EveryoneSid() { return MakeSid(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID}); }
SidBytes UsersSid() {
  return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS});
}
SidBytes AuthenticatedUsersSid() { return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}); }
SidBytes AdministratorsSid() {
  return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}
// The first subauthority separates users (1) from groups (2), so that uid 100 and gid 100 do not
// become the same SID.
SidBytes UserSid(uid_t uid) { return MakeSid(kUnixSidAuthority, {1, static_cast<DWORD>(uid)}); }
SidBytes GroupSid(gid_t gid) { return MakeSid(kUnixSidAuthority, {2, static_cast<DWORD>(gid)}); }

// ---- Tokens --------------------------------------------------------------

struct TokenData {
  // The SIDs are what the token calls report and compare; uid and gids describe the same identity
  // for ImpersonatedIdentity.
  SidBytes user;
  std::vector<SidBytes> groups;
  // The Unix identity behind the SIDs: the primary group first.
  uid_t uid = 0;
  std::vector<gid_t> gids;
};

// The process's rights as they are now.
TokenData CurrentTokenData() {
  TokenData data;
  uid_t uid = geteuid();
  data.user = UserSid(uid);
  data.groups.push_back(EveryoneSid());
  data.groups.push_back(UsersSid());
  data.groups.push_back(AuthenticatedUsersSid());
  // Root is the one user that counts as a member of Administrators.
  if (uid == 0) data.groups.push_back(AdministratorsSid());
  std::vector<gid_t> gids(1, getegid());
  // The first call asks for the number of groups, the second fetches them. If the second fails,
  // the effective group alone remains.
  int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> more(static_cast<std::size_t>(n));
    n = getgroups(n, more.data());
    if (n > 0) gids.insert(gids.end(), more.begin(), more.begin() + n);
  }
  // Sorting starts at the second element, because the effective group must stay first as the
  // primary one.
  std::sort(gids.begin() + 1, gids.end());
  for (std::size_t i = 0; i < gids.size(); ++i) {
    // Skips an id that already occurred, since the supplementary list may repeat the effective
    // group: 100 followed by 27 and 100 gives 100, 27.
    if (i > 0 && std::find(gids.begin(), gids.begin() + static_cast<std::ptrdiff_t>(i), gids[i]) !=
                     gids.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    data.groups.push_back(GroupSid(gids[i]));
    data.gids.push_back(gids[i]);
  }
  data.uid = uid;
  return data;
}

// The rights of another process, from /proc/<pid>/status (effective ids).
bool ProcessTokenData(DWORD pid, TokenData* data) {
  // For the own process the ids come from the system calls directly, with no need of /proc.
  if (pid == static_cast<DWORD>(getpid())) {
    *data = CurrentTokenData();
    return true;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // -1 means that no "Uid:" line was read. A long holds it apart from every 32-bit uid on a 64-bit
  // system.
  long uid = -1;
  std::vector<gid_t> gids;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    long real = -1, effective = -1;
    // The line lists the real id first and the effective one second; the effective one decides the
    // rights.
    if (key == "Uid:" && (fields >> real >> effective)) uid = effective;
    // Inserted at the front, so the primary group leads the list whatever order the lines come in.
    if (key == "Gid:" && (fields >> real >> effective)) gids.insert(gids.begin(), static_cast<gid_t>(effective));
    if (key == "Groups:")
      for (long gid; fields >> gid;) gids.push_back(static_cast<gid_t>(gid));
  }
  // A process that has ended leaves no status file to open, so nothing was read and the caller
  // gets false with *data untouched.
  if (uid < 0 || gids.empty()) return false;
  data->user = UserSid(static_cast<uid_t>(uid));
  data->groups = {EveryoneSid(), UsersSid(), AuthenticatedUsersSid()};
  if (uid == 0) data->groups.push_back(AdministratorsSid());
  data->gids.clear();
  for (std::size_t i = 0; i < gids.size(); ++i)
    if (std::find(gids.begin(), gids.begin() + static_cast<std::ptrdiff_t>(i), gids[i]) ==
        gids.begin() + static_cast<std::ptrdiff_t>(i)) {
      data->groups.push_back(GroupSid(gids[i]));
      data->gids.push_back(gids[i]);
    }
  data->uid = static_cast<uid_t>(uid);
  return true;
}

// Holds the rights as they were when the token was made. There is no setter, so handles that share
// the object see the same data, and a later change of the process's ids does not reach it.
class TokenObject : public KernelObject {
 public:
  explicit TokenObject(TokenData data) : data_(std::move(data)) {}
  const TokenData& data() const { return data_; }

 private:
  TokenData data_;
};

constexpr DWORD kGroupAttributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// Rounds up to a multiple of the alignment: 13 with 4 gives 16, and 16 stays 16. The alignment
// must not be zero.
std::size_t AlignUp(std::size_t value, std::size_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

struct Privilege {
  const char16_t* name;
  DWORD value;
};
// The values serve as the low part of the LUID that LookupPrivilegeValueW hands out and, through
// it, as keys of EnabledPrivileges.
constexpr Privilege kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},         {u"SeAssignPrimaryTokenPrivilege", 3},
    {u"SeLockMemoryPrivilege", 4},          {u"SeIncreaseQuotaPrivilege", 5},
    {u"SeMachineAccountPrivilege", 6},      {u"SeTcbPrivilege", 7},
    {u"SeSecurityPrivilege", 8},            {u"SeTakeOwnershipPrivilege", 9},
    {u"SeLoadDriverPrivilege", 10},         {u"SeSystemProfilePrivilege", 11},
    {u"SeSystemtimePrivilege", 12},         {u"SeProfileSingleProcessPrivilege", 13},
    {u"SeIncreaseBasePriorityPrivilege", 14}, {u"SeCreatePagefilePrivilege", 15},
    {u"SeCreatePermanentPrivilege", 16},    {u"SeBackupPrivilege", 17},
    {u"SeRestorePrivilege", 18},            {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},              {u"SeAuditPrivilege", 21},
    {u"SeSystemEnvironmentPrivilege", 22},  {u"SeChangeNotifyPrivilege", 23},
    {u"SeRemoteShutdownPrivilege", 24},     {u"SeUndockPrivilege", 25},
    {u"SeSyncAgentPrivilege", 26},          {u"SeEnableDelegationPrivilege", 27},
    {u"SeManageVolumePrivilege", 28},       {u"SeImpersonatePrivilege", 29},
    {u"SeCreateGlobalPrivilege", 30},
};

std::mutex g_privileges_mutex;
// One map for the whole process, not one for each token. Callers hold g_privileges_mutex for as
// long as they use the reference.
std::map<DWORD, bool>& EnabledPrivileges() {
  static auto* privileges = new std::map<DWORD, bool>;
  return *privileges;
}

// ---- ACLs ----------------------------------------------------------------

struct AceEntry {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  SidBytes sid;
};

// Appends the entries to the list after checking every size against the ACL's own, so that a
// malformed ACL is not read past AclSize. On false the list may already hold the entries before
// the bad one, so callers drop it.
bool ReadAcl(PACL acl, std::vector<AceEntry>* entries) {
  if (!acl || acl->AclSize < sizeof(ACL)) return false;
  const BYTE* bytes = reinterpret_cast<const BYTE*>(acl);
  std::size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    if (at + sizeof(ACCESS_ALLOWED_ACE) > acl->AclSize) return false;
    ACE_HEADER header;
    // Copied out rather than read through a cast pointer, as the bytes need not be aligned for the
    // structure.
    std::memcpy(&header, bytes + at, sizeof(header));
    // The lower bound also guarantees progress: an AceSize of 0 would leave `at` where it was.
    if (header.AceSize < sizeof(ACCESS_ALLOWED_ACE) || at + header.AceSize > acl->AclSize) return false;
    AceEntry entry;
    entry.type = header.AceType;
    entry.flags = header.AceFlags;
    std::memcpy(&entry.mask, bytes + at + 4, 4);
    const BYTE* sid = bytes + at + 8;
    std::size_t room = header.AceSize - 8;
    // The SID must fit in what the entry has left after its header and mask. An AceSize of 20
    // leaves 12 bytes: enough for one subauthority (8 + 4), not for two.
    if (room < 8 || sid[0] != SID_REVISION || 8u + 4u * sid[1] > room) return false;
    entry.sid.assign(sid, sid + 8 + 4 * sid[1]);
    entries->push_back(std::move(entry));
    at += header.AceSize;
  }
  return true;
}

// These groups are in every token made here, so an entry for one of them concerns all users.
bool IsPublicSid(const SidBytes& sid) {
  return sid == EveryoneSid() || sid == UsersSid() || sid == AuthenticatedUsersSid();
}

}  // namespace

// ---- Version -------------------------------------------------------------

void SetEmulatedPlatformForTesting(const EmulatedPlatform& platform) {
  std::lock_guard<std::mutex> lock(g_platform_mutex);
  g_platform = platform;
}

void ResetEmulatedPlatformForTesting() { SetEmulatedPlatformForTesting(EmulatedPlatform{}); }

EmulatedPlatform CurrentEmulatedPlatform() {
  std::lock_guard<std::mutex> lock(g_platform_mutex);
  return g_platform;
}

BOOL GetVersionExW(OSVERSIONINFOW* info) { return GetVersionRecord(info); }
BOOL GetVersionExW(OSVERSIONINFOEXW* info) { return GetVersionRecord(info); }

// Meant to be chained, each call adding conditions to the mask of the one before. A condition for
// VER_MAJORVERSION (bit 1) goes to bits 3 to 5, so VER_GREATER_EQUAL, which is 3, adds 0x18. An
// earlier condition for the same type is cleared first, since or-ing the two would make a third
// one. Condition 0 changes nothing.
ULONGLONG VerSetConditionMask(ULONGLONG condition_mask, DWORD type_mask, BYTE condition) {
  if (condition == 0) return condition_mask;
  condition &= 7;
  for (int index = 0; index < 8; ++index) {
    if (!(type_mask & (1u << index))) continue;
    condition_mask &= ~(7ull << (3 * index));
    condition_mask |= static_cast<ULONGLONG>(condition) << (3 * index);
  }
  return condition_mask;
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD type_mask, ULONGLONG condition_mask) {
  if (!info || type_mask == 0 || condition_mask == 0) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return FALSE;
  }
  // Each named type needs a condition. One without it is an error in the arguments, reported
  // differently from a version that does not match.
  for (int index = 0; index < 8; ++index) {
    if ((type_mask & (1u << index)) && ConditionOf(condition_mask, 1u << index) == 0) {
      SetLastError(ERROR_BAD_ARGUMENTS);
      return FALSE;
    }
  }
  // One copy for the whole check, so all fields come from the same platform even if another thread
  // sets a new one meanwhile.
  const EmulatedPlatform p = CurrentEmulatedPlatform();
  bool ok = true;
  if (type_mask & VER_PLATFORMID)
    ok = ok && Compare(p.platform_id, info->dwPlatformId, ConditionOf(condition_mask, VER_PLATFORMID));
  if (type_mask & VER_BUILDNUMBER)
    ok = ok && Compare(p.build, info->dwBuildNumber, ConditionOf(condition_mask, VER_BUILDNUMBER));
  if (type_mask & VER_PRODUCT_TYPE)
    ok = ok && Compare(p.product_type, info->wProductType, ConditionOf(condition_mask, VER_PRODUCT_TYPE));
  if (type_mask & VER_SUITENAME) {
    BYTE condition = ConditionOf(condition_mask, VER_SUITENAME);
    WORD wanted = info->wSuiteMask;
    // VER_AND asks for all the wanted suite bits, VER_OR for at least one; other conditions
    // compare the masks as numbers.
    if (condition == VER_AND)
      ok = ok && (p.suite_mask & wanted) == wanted;
    else if (condition == VER_OR)
      ok = ok && (p.suite_mask & wanted) != 0;
    else
      ok = ok && Compare(p.suite_mask, wanted, condition);
  }
  // Major, minor, service-pack major and minor: one number, most
  // significant field first, under the first named field's condition.
  const struct {
    DWORD bit;
    DWORD system;
    DWORD wanted;
  } fields[] = {
      {VER_MAJORVERSION, p.major, info->dwMajorVersion},
      {VER_MINORVERSION, p.minor, info->dwMinorVersion},
      {VER_SERVICEPACKMAJOR, p.service_pack_major, info->wServicePackMajor},
      {VER_SERVICEPACKMINOR, p.service_pack_minor, info->wServicePackMinor},
  };
  BYTE condition = 0;
  int order = 0;
  for (const auto& field : fields) {
    if (!(type_mask & field.bit)) continue;
    if (condition == 0) condition = ConditionOf(condition_mask, field.bit);
    // The first field that differs decides, and later ones no longer count. System 6.1 against
    // wanted 5.2 gives 1 from the major number, although 1 is less than 2 in the minor.
    if (order == 0 && field.system != field.wanted) order = field.system < field.wanted ? -1 : 1;
  }
  // Compare takes unsigned numbers, so -1, 0 and 1 are moved to 0, 1 and 2 and compared with 1.
  // For 6.1 against 5.2 under VER_GREATER_EQUAL that is 2 >= 1, true. The condition stays 0 when
  // none of the four fields was named.
  if (condition != 0) ok = ok && Compare(static_cast<ULONGLONG>(order + 1), 1, condition);
  if (!ok) {
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
  }
  return TRUE;
}

// ---- SIDs ----------------------------------------------------------------

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid) {
  // There are eight subauthority parameters, so a larger count would read past the array below.
  if (!authority || !sid || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  // The caller owns the block and gives it back with FreeSid, which matches this malloc.
  auto* bytes = static_cast<BYTE*>(std::malloc(8 + 4u * count));
  if (!bytes) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  bytes[0] = SID_REVISION;
  bytes[1] = count;
  std::memcpy(bytes + 2, authority->Value, 6);
  std::memcpy(bytes + 8, subs, 4u * count);
  *sid = bytes;
  return TRUE;
}

PSID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

// Looks at the first two bytes alone. The caller must provide as much memory as the subauthority
// count in the second byte calls for.
BOOL IsValidSid(PSID sid) {
  if (!sid) return FALSE;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  return bytes[0] == SID_REVISION && bytes[1] <= SID_MAX_SUB_AUTHORITIES;
}

DWORD GetLengthSid(PSID sid) {
  // 0 stands for an invalid SID; a valid one has at least 8 bytes.
  if (!IsValidSid(sid)) return 0;
  return 8 + 4u * static_cast<const BYTE*>(sid)[1];
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // FALSE has two meanings here. The cleared error tells "different" from "one of them is not
  // valid".
  SetLastError(ERROR_SUCCESS);
  DWORD length = GetLengthSid(a);
  return length == GetLengthSid(b) && std::memcmp(a, b, length) == 0;
}

BOOL CopySid(DWORD length, PSID destination, PSID source) {
  if (!IsValidSid(source) || !destination) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // The length is the room at the destination. Nothing is written there when the SID does not fit.
  if (length < GetLengthSid(source)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(destination, source, GetLengthSid(source));
  return TRUE;
}

// ---- Tokens --------------------------------------------------------------

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TokenData data;
  // The pseudo handle of the own process is recognised before any lookup of a process id.
  if (process == GetCurrentProcess()) {
    data = CurrentTokenData();
  } else {
    // A handle of OpenProcess (processes.h) names the process.
    DWORD process_id = GetProcessId(process);
    if (process_id == 0 || !ProcessTokenData(process_id, &data)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  // The new handle is the caller's to close. *token is written only once the handle exists.
  HANDLE handle = AddKernelHandle(std::make_shared<TokenObject>(std::move(data)));
  if (!handle) return FALSE;
  *token = handle;
  return TRUE;
}

// Gives the Unix ids behind the calling thread's impersonation token, with the primary group
// first. Without such a token it returns false and leaves both outputs alone.
bool ImpersonatedIdentity(uid_t* uid, std::vector<gid_t>* gids) {
  auto token = std::dynamic_pointer_cast<TokenObject>(ImpersonationTokenOf(GetCurrentThread()));
  if (!token || token->data().gids.empty()) return false;
  *uid = token->data().uid;
  *gids = token->data().gids;
  return true;
}

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, HANDLE* token) {
  // Cleared first, so that the caller holds no stale handle after a failure.
  if (token) *token = 0;
  // Only a thread that impersonates (SetThreadToken, ntapi.h) has a token.
  if (auto impersonation = ImpersonationTokenOf(thread); impersonation && token) {
    // The new handle shares the token object the thread impersonates with; no rights are copied or
    // read again.
    HANDLE handle = AddKernelHandle(std::move(impersonation));
    if (!handle) return FALSE;
    *token = handle;
    return TRUE;
  }
  SetLastError(ERROR_NO_TOKEN);
  return FALSE;
}

// Meant to be called twice: once to learn the size from *return_length, then with a buffer of that
// size. The buffer gets the fixed structure first and the SIDs behind it. The structure's pointers
// lead into that same buffer, so it must not be moved or copied elsewhere as raw bytes.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, void* buffer,
                         DWORD length, DWORD* return_length) {
  auto object = KernelHandleAs<TokenObject>(token);
  if (!object) return FALSE;
  if (!return_length) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const TokenData& data = object->data();
  std::vector<const SidBytes*> sids;
  std::size_t header;
  if (information_class == TokenUser) {
    sids.push_back(&data.user);
    header = sizeof(TOKEN_USER);
  } else if (information_class == TokenGroups) {
    for (const SidBytes& sid : data.groups) sids.push_back(&sid);
    // Counts one pair even when there are no groups, so the size does not fall below one element.
    header = offsetof(TOKEN_GROUPS, Groups) + sizeof(SID_AND_ATTRIBUTES) * std::max<std::size_t>(sids.size(), 1);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The SIDs start on a multiple of 4, and as their lengths are multiples of 4 too, each following
  // one is aligned. On a 64-bit system a TOKEN_USER of 16 bytes with a 16-byte user SID needs 32.
  std::size_t needed = AlignUp(header, 4);
  for (const SidBytes* sid : sids) needed += sid->size();
  *return_length = static_cast<DWORD>(needed);
  if (!buffer || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  BYTE* bytes = static_cast<BYTE*>(buffer);
  std::size_t at = AlignUp(header, 4);
  // The pairs are gathered here and copied in as a block at the end, when each SID's final address
  // is known.
  std::vector<SID_AND_ATTRIBUTES> pairs;
  for (const SidBytes* sid : sids) {
    std::memcpy(bytes + at, sid->data(), sid->size());
    pairs.push_back({bytes + at, information_class == TokenUser ? 0 : kGroupAttributes});
    at += sid->size();
  }
  if (information_class == TokenUser) {
    static_cast<TOKEN_USER*>(buffer)->User = pairs[0];
  } else {
    auto* groups = static_cast<TOKEN_GROUPS*>(buffer);
    groups->GroupCount = static_cast<DWORD>(pairs.size());
    std::memcpy(bytes + offsetof(TOKEN_GROUPS, Groups), pairs.data(), pairs.size() * sizeof(SID_AND_ATTRIBUTES));
  }
  return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member) {
  if (!is_member || !IsValidSid(sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TokenData data;
  // Token 0 asks about the process's rights at this moment, while a handle answers from the
  // snapshot taken when its token was made.
  if (token == 0) {
    data = CurrentTokenData();
  } else {
    auto object = KernelHandleAs<TokenObject>(token);
    if (!object) return FALSE;
    data = object->data();
  }
  // The user's own SID counts as well as the groups. Not being a member is still a successful
  // call: the answer is in *is_member, not in the return value.
  SidBytes wanted = SidFrom(sid);
  *is_member = wanted == data.user ||
               std::find(data.groups.begin(), data.groups.end(), wanted) != data.groups.end();
  return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, LUID* luid) {
  if (!name || !luid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  (void)system_name;
  for (const Privilege& privilege : kPrivileges) {
    // Upper and lower case do not matter in privilege names.
    if (EqualIgnoreCase(privilege.name, name)) {
      *luid = LUID{privilege.value, 0};
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_SUCH_PRIVILEGE);
  return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* new_state,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous_state,
                           DWORD* return_length) {
  // The handle must name a token, but the change applies to the process-wide map.
  if (!KernelHandleAs<TokenObject>(token)) return FALSE;
  if (!disable_all && !new_state) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(g_privileges_mutex);
  auto& enabled = EnabledPrivileges();
  // When all are disabled, the map's present entries are the changes; these are the privileges
  // that some earlier call has touched.
  DWORD changes = disable_all ? static_cast<DWORD>(enabled.size()) : new_state->PrivilegeCount;
  if (previous_state) {
    // The room for the old state is checked before anything changes, so a buffer that is too small
    // leaves the privileges as they were. The size can then be read from *return_length.
    DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                      sizeof(LUID_AND_ATTRIBUTES) * std::max<DWORD>(changes, 1));
    if (return_length) *return_length = needed;
    if (buffer_length < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    previous_state->PrivilegeCount = 0;
  }
  // Appends the state from before the change, so it has to run ahead of each assignment. A
  // privilege not yet in the map is entered as off by the lookup and reported with attributes 0.
  // Passing the result back as new_state restores the old state when no privilege was listed
  // twice.
  auto remember = [&](DWORD value) {
    if (!previous_state) return;
    LUID_AND_ATTRIBUTES item{LUID{value, 0}, enabled[value] ? SE_PRIVILEGE_ENABLED : 0};
    std::memcpy(reinterpret_cast<BYTE*>(previous_state) + offsetof(TOKEN_PRIVILEGES, Privileges) +
                    sizeof(LUID_AND_ATTRIBUTES) * previous_state->PrivilegeCount++,
                &item, sizeof(item));
  };
  if (disable_all) {
    for (auto& [value, on] : enabled) {
      remember(value);
      on = false;
    }
  } else {
    // The array is reached by its offset and copied item by item, because it may be longer than
    // the structure declares.
    const BYTE* items = reinterpret_cast<const BYTE*>(new_state) + offsetof(TOKEN_PRIVILEGES, Privileges);
    for (DWORD i = 0; i < new_state->PrivilegeCount; ++i) {
      LUID_AND_ATTRIBUTES item;
      std::memcpy(&item, items + i * sizeof(item), sizeof(item));
      remember(item.Luid.LowPart);
      // Attributes without SE_PRIVILEGE_ENABLED switch the privilege off.
      enabled[item.Luid.LowPart] = (item.Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
  }
  // Windows callers look at the last error even after TRUE, to learn whether some privileges were
  // not assigned. Clearing it keeps an older error from being taken for that.
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

bool IsPrivilegeEnabled(const LUID& luid) {
  std::lock_guard<std::mutex> lock(g_privileges_mutex);
  // Uses find, so that asking does not add an entry. A privilege that was never adjusted counts as
  // off.
  auto it = EnabledPrivileges().find(luid.LowPart);
  return it != EnabledPrivileges().end() && it->second;
}

// ---- ACLs ----------------------------------------------------------------

BOOL GetAce(PACL acl, DWORD index, void** ace) {
  if (!acl || !ace || index >= acl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Entries differ in length, so reaching one means stepping over those before it by their
  // AceSize. The result points into the ACL and is valid only as long as that is.
  BYTE* bytes = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  for (DWORD i = 0; i < index; ++i) {
    ACE_HEADER header;
    std::memcpy(&header, bytes, sizeof(header));
    bytes += header.AceSize;
  }
  *ace = bytes;
  return TRUE;
}

// Applies the entries in order to a copy of the old ACL, which is left unchanged. The new one
// comes from LocalAlloc and is the caller's to free with LocalFree; after a failure past the first
// check *new_acl is null.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESSW* entries, PACL old_acl, PACL* new_acl) {
  if (!new_acl || (count > 0 && !entries)) return ERROR_INVALID_PARAMETER;
  *new_acl = nullptr;
  std::vector<AceEntry> aces;
  if (old_acl && !ReadAcl(old_acl, &aces)) return ERROR_INVALID_ACL;
  for (ULONG i = 0; i < count; ++i) {
    const EXPLICIT_ACCESSW& entry = entries[i];
    if (entry.Trustee.TrusteeForm != TRUSTEE_IS_SID || entry.Trustee.pMultipleTrustee)
      return ERROR_INVALID_PARAMETER;
    // With the form TRUSTEE_IS_SID the name field carries a pointer to a SID, not text.
    PSID sid = reinterpret_cast<PSID>(entry.Trustee.ptstrName);
    if (!IsValidSid(sid)) return ERROR_INVALID_SID;
    SidBytes trustee = SidFrom(sid);
    BYTE flags = static_cast<BYTE>(entry.grfInheritance & 0x1F);
    // Removes the trustee's entries of one type whatever their inheritance flags are.
    auto drop = [&](BYTE type) {
      aces.erase(std::remove_if(aces.begin(), aces.end(),
                                [&](const AceEntry& a) { return a.sid == trustee && a.type == type; }),
                 aces.end());
    };
    // Adds rights to an entry with the same trustee, type and flags, so that repeated grants do
    // not lengthen the list: mask 1 and then 2 leave one entry with 3. With different flags a
    // separate entry is needed, as it is inherited differently.
    auto merge = [&](BYTE type) {
      for (AceEntry& a : aces) {
        if (a.sid == trustee && a.type == type && a.flags == flags) {
          a.mask |= entry.grfAccessPermissions;
          return;
        }
      }
      aces.push_back({type, flags, entry.grfAccessPermissions, trustee});
    };
    switch (entry.grfAccessMode) {
      case NOT_USED_ACCESS: break;
      case GRANT_ACCESS: merge(ACCESS_ALLOWED_ACE_TYPE); break;
      case SET_ACCESS:
        drop(ACCESS_ALLOWED_ACE_TYPE);
        drop(ACCESS_DENIED_ACE_TYPE);
        // Setting no rights at all leaves the trustee without an entry, the same result as
        // REVOKE_ACCESS.
        if (entry.grfAccessPermissions)
          aces.push_back({ACCESS_ALLOWED_ACE_TYPE, flags, entry.grfAccessPermissions, trustee});
        break;
      case DENY_ACCESS: merge(ACCESS_DENIED_ACE_TYPE); break;
      case REVOKE_ACCESS:
        drop(ACCESS_ALLOWED_ACE_TYPE);
        drop(ACCESS_DENIED_ACE_TYPE);
        break;
      default: return ERROR_INVALID_PARAMETER;
    }
  }
  // Canonical order: denials before grants.
  std::stable_partition(aces.begin(), aces.end(),
                        [](const AceEntry& a) { return a.type == ACCESS_DENIED_ACE_TYPE; });
  std::size_t size = sizeof(ACL);
  // Each entry takes 4 bytes of header, 4 of mask and its SID. One entry for Everyone, whose SID
  // has 12 bytes, makes 8 + 20 = 28 with the ACL's own header.
  for (const AceEntry& a : aces) size += 8 + a.sid.size();
  // The ACL stores both numbers in 16 bits. Without this test the casts below would cut them off
  // while the entries were written in full.
  if (size > 0xFFFF || aces.size() > 0xFFFF) return ERROR_INVALID_PARAMETER;
  // LPTR clears the memory, so the header fields not set below are zero.
  auto* acl = static_cast<PACL>(LocalAlloc(LPTR, size));
  if (!acl) return ERROR_NOT_ENOUGH_MEMORY;
  acl->AclRevision = ACL_REVISION;
  acl->AclSize = static_cast<WORD>(size);
  acl->AceCount = static_cast<WORD>(aces.size());
  BYTE* at = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
  for (const AceEntry& a : aces) {
    ACE_HEADER header{a.type, a.flags, static_cast<WORD>(8 + a.sid.size())};
    std::memcpy(at, &header, 4);
    std::memcpy(at + 4, &a.mask, 4);
    std::memcpy(at + 8, a.sid.data(), a.sid.size());
    at += header.AceSize;
  }
  *new_acl = acl;
  return ERROR_SUCCESS;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (!descriptor) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return FALSE;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  *sd = SECURITY_DESCRIPTOR{};
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

// The revision is the one field checked, so the memory must be readable as a descriptor.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
  return descriptor && static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision == SECURITY_DESCRIPTOR_REVISION;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                               BOOL defaulted) {
  if (!IsValidSecurityDescriptor(descriptor)) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  // Both flags are cleared first, so that a second call does not inherit them from the one before.
  sd->Control &= static_cast<WORD>(~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present) {
    sd->Control |= SE_DACL_PRESENT;
    if (defaulted) sd->Control |= SE_DACL_DEFAULTED;
    // The pointer is stored, not the ACL, which must therefore outlive the descriptor's use. A
    // null one together with `present` is meaningful: ModeFromSecurityAttributes turns it into
    // access for everybody.
    sd->Dacl = dacl;
  } else {
    sd->Dacl = nullptr;
  }
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl,
                               BOOL* defaulted) {
  // All three outputs are needed: *present tells a missing DACL from a null one, since *dacl is
  // null in both cases.
  if (!IsValidSecurityDescriptor(descriptor) || !present || !dacl || !defaulted) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
  *present = (sd->Control & SE_DACL_PRESENT) ? TRUE : FALSE;
  *dacl = *present ? sd->Dacl : nullptr;
  *defaulted = (sd->Control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

// Reduces a DACL to mode bits. The owner always keeps 0600; group and others get the same bits,
// from the entries for public SIDs. Everyone with GENERIC_READ gives 0644 and with GENERIC_ALL
// 0666; a denial of GENERIC_WRITE added to the latter brings it back to 0644.
mode_t ModeFromSecurityAttributes(const SECURITY_ATTRIBUTES* attributes, ACCESS_MASK read_only_rights) {
  constexpr mode_t kOwner = 0600;
  if (!attributes || !IsValidSecurityDescriptor(attributes->lpSecurityDescriptor)) return kOwner;
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
  if (!(sd->Control & SE_DACL_PRESENT)) return kOwner;
  // A DACL that is present but null restricts nobody, unlike a missing one, which falls back to
  // the owner's mode above.
  if (!sd->Dacl) return 0666;
  std::vector<AceEntry> aces;
  // An ACL that cannot be read in full opens nothing to others.
  if (!ReadAcl(sd->Dacl, &aces)) return kOwner;
  const ACCESS_MASK kReadOnlyRights = GENERIC_READ | GENERIC_EXECUTE | READ_CONTROL | read_only_rights;
  mode_t allowed = 0, denied = 0;
  for (const AceEntry& a : aces) {
    // Entries for particular users or groups are passed over, as these mode bits cannot name them.
    if (!IsPublicSid(a.sid) || a.mask == 0) continue;
    mode_t bits = 044;
    // Any right outside the read-only set counts as writing. Through `read_only_rights` the caller
    // adds the rights specific to its kind of object that merely read.
    if (a.mask & ~kReadOnlyRights) bits |= 022;
    if (a.type == ACCESS_ALLOWED_ACE_TYPE) {
      allowed |= bits;
    } else if (a.type == ACCESS_DENIED_ACE_TYPE) {
      // A denial of write rights only leaves reading alone.
      denied |= (a.mask & (GENERIC_READ | GENERIC_ALL)) ? bits : (bits & 022);
    }
  }
  // Denials are taken off after all entries were seen, so they win wherever they stand in the ACL.
  return kOwner | (allowed & ~denied);
}

// ---- Local memory --------------------------------------------------------

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  // A size of 0 still asks for one byte, so a null result means lack of memory and nothing else.
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

// Null is accepted, as by free. The result is null, so a caller can assign it back to its pointer.
HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

}  // namespace win
