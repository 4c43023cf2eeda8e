// Version and platform answers, access tokens, SIDs, ACLs and security
// descriptors.
//
// The layer answers as Windows XP (NT 5.1, build 2600) with Terminal
// Services present; tests can switch the answers to another version or to
// the 9x family. Tokens describe the process's real rights: the user is the
// effective uid (SID S-1-22-1-<uid>), the groups are Everyone, Users, one
// S-1-22-2-<gid> per Linux group, and the built-in Administrators group
// only when the effective uid is 0 (root). Security descriptors are the
// documented absolute form with a real DACL; objects they guard get Linux
// file modes from ModeFromSecurityAttributes().
#pragma once

#include <sys/types.h>

#include <vector>

#include "platform/wintypes.h"

namespace win {

// ---- Version -------------------------------------------------------------

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

constexpr WORD VER_SUITE_SMALLBUSINESS = 0x0001;
constexpr WORD VER_SUITE_ENTERPRISE = 0x0002;
constexpr WORD VER_SUITE_BACKOFFICE = 0x0004;
constexpr WORD VER_SUITE_TERMINAL = 0x0010;
constexpr WORD VER_SUITE_DATACENTER = 0x0080;
constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;
constexpr WORD VER_SUITE_PERSONAL = 0x0200;

constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

// Type bits of VerifyVersionInfoW and VerSetConditionMask.
constexpr DWORD VER_MINORVERSION = 0x0000001;
constexpr DWORD VER_MAJORVERSION = 0x0000002;
constexpr DWORD VER_BUILDNUMBER = 0x0000004;
constexpr DWORD VER_PLATFORMID = 0x0000008;
constexpr DWORD VER_SERVICEPACKMINOR = 0x0000010;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x0000020;
constexpr DWORD VER_SUITENAME = 0x0000040;
constexpr DWORD VER_PRODUCT_TYPE = 0x0000080;

// Conditions.
constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;
constexpr BYTE VER_AND = 6;
constexpr BYTE VER_OR = 7;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

// Either record, chosen by dwOSVersionInfoSize; ERROR_INSUFFICIENT_BUFFER
// for any other size.
BOOL GetVersionExW(OSVERSIONINFOW* info);
BOOL GetVersionExW(OSVERSIONINFOEXW* info);
// TRUE when the system meets every condition; otherwise FALSE with
// ERROR_OLD_WIN_VERSION (ERROR_BAD_ARGUMENTS for an empty request). Major,
// minor and service-pack numbers compare as one hierarchical number under
// the condition of the most significant field named.
BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD type_mask, ULONGLONG condition_mask);
ULONGLONG VerSetConditionMask(ULONGLONG condition_mask, DWORD type_mask, BYTE condition);

// The system the layer answers as. Tests switch it to exercise the other
// branches of the code above (the 9x family in particular).
struct EmulatedPlatform {
  DWORD platform_id = VER_PLATFORM_WIN32_NT;
  DWORD major = 5;
  DWORD minor = 1;
  DWORD build = 2600;
  WORD suite_mask = VER_SUITE_TERMINAL;
  BYTE product_type = VER_NT_WORKSTATION;
  WORD service_pack_major = 3;
  WORD service_pack_minor = 0;
};
void SetEmulatedPlatformForTesting(const EmulatedPlatform& platform);
void ResetEmulatedPlatformForTesting();
EmulatedPlatform CurrentEmulatedPlatform();

// ---- SIDs ----------------------------------------------------------------

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NULL_SID_AUTHORITY = {{0, 0, 0, 0, 0, 0}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
// Unix users and groups (S-1-22-1-<uid>, S-1-22-2-<gid>).
constexpr SID_IDENTIFIER_AUTHORITY kUnixSidAuthority = {{0, 0, 0, 0, 0, 22}};

constexpr DWORD SECURITY_WORLD_RID = 0;
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 11;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;

// The documented binary form: revision, count, authority, sub-authorities.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
static_assert(sizeof(SID) == 12);

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid);
PSID FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD length, PSID destination, PSID source);

// ---- Tokens --------------------------------------------------------------

constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

enum TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenGroups = 2, TokenPrivileges = 3 };

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};

// `process` is GetCurrentProcess() or a handle of OpenProcess (processes.h).
// The token is a kernel handle.
BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
// A thread has a token only while it impersonates (SetThreadToken in
// ntapi.h); otherwise FALSE with ERROR_NO_TOKEN.
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL open_as_self, HANDLE* token);
// The Unix user and groups (the primary group first) of the token the
// calling thread impersonates under; false when it impersonates none.
bool ImpersonatedIdentity(uid_t* uid, std::vector<gid_t>* gids);
// TokenUser and TokenGroups: the record and the SIDs it points at, in one
// block. A short buffer gives ERROR_INSUFFICIENT_BUFFER and the size.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, void* buffer,
                         DWORD length, DWORD* return_length);
// `token` 0 means the calling thread's (the process's) token.
BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member);

// Known privilege names ("SeDebugPrivilege", ...) get their documented
// LUIDs; others fail with ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueW(LPCWSTR system_name, LPCWSTR name, LUID* luid);
// Recorded, not enforced; every change succeeds (last error ERROR_SUCCESS).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, const TOKEN_PRIVILEGES* new_state,
                           DWORD buffer_length, TOKEN_PRIVILEGES* previous_state,
                           DWORD* return_length);
// Whether a privilege was last enabled through AdjustTokenPrivileges.
bool IsPrivilegeEnabled(const LUID& luid);

// ---- ACLs and security descriptors --------------------------------------

constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
static_assert(sizeof(ACL) == 8);
using PACL = ACL*;

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
// The SID starts at SidStart.
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12);
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;

BOOL GetAce(PACL acl, DWORD index, void** ace);

enum ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS,
  SET_ACCESS,
  DENY_ACCESS,
  REVOKE_ACCESS,
  SET_AUDIT_SUCCESS,
  SET_AUDIT_FAILURE
};
enum MULTIPLE_TRUSTEE_OPERATION { NO_MULTIPLE_TRUSTEE, TRUSTEE_IS_IMPERSONATE };
enum TRUSTEE_FORM {
  TRUSTEE_IS_SID,
  TRUSTEE_IS_NAME,
  TRUSTEE_BAD_FORM,
  TRUSTEE_IS_OBJECTS_AND_SID,
  TRUSTEE_IS_OBJECTS_AND_NAME
};
enum TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN,
  TRUSTEE_IS_USER,
  TRUSTEE_IS_GROUP,
  TRUSTEE_IS_DOMAIN,
  TRUSTEE_IS_ALIAS,
  TRUSTEE_IS_WELL_KNOWN_GROUP,
  TRUSTEE_IS_DELETED,
  TRUSTEE_IS_INVALID,
  TRUSTEE_IS_COMPUTER
};
constexpr DWORD NO_INHERITANCE = 0x0;

struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // the SID, cast, when TrusteeForm is TRUSTEE_IS_SID
};
struct EXPLICIT_ACCESSW {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};

// Trustees in SID form only (others: ERROR_INVALID_PARAMETER). The new ACL
// is allocated with LocalAlloc; deny entries come first, then allow entries.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESSW* entries, PACL old_acl, PACL* new_acl);

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_DACL_DEFAULTED = 0x0008;

// The absolute form; it stays inside the process (pointers are native).
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                               BOOL defaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL* present, PACL* dacl,
                               BOOL* defaulted);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);

// The Linux mode of a shared object created with these attributes. The
// creating user always keeps read and write (0600). An allow entry for
// Everyone, Users or Authenticated Users adds the group and other bits:
// read for any right, write for any right beyond GENERIC_READ,
// GENERIC_EXECUTE and READ_CONTROL (waiting on or signalling a shared
// object writes its state); a deny entry for them takes the bits away
// again. `read_only_rights` adds the rights of the object's kind that only
// read (a mapping's FILE_MAP_READ). No attributes, no descriptor or no
// DACL: the default, 0600. A present but null DACL (access for all): 0666.
mode_t ModeFromSecurityAttributes(const SECURITY_ATTRIBUTES* attributes, ACCESS_MASK read_only_rights = 0);

// ---- Local memory --------------------------------------------------------

// LMEM_FIXED blocks are plain pointers inside the process.
using HLOCAL = void*;
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success, as documented.
HLOCAL LocalFree(HLOCAL memory);

}  // namespace win
