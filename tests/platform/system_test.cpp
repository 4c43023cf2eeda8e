/*
 * Checks the Windows version that programs are told, then the SIDs, tokens, privileges and access
 * lists that stand for Unix users and file modes. The version calls answer from an emulated
 * platform shared by the process, which a test may replace and the fixture resets afterwards. The
 * security tests build on one another's pieces: SIDs go into access entries, entries into an ACL,
 * the ACL into a descriptor, and the descriptor is turned into a file mode. Token contents are
 * compared with the effective user id, so some results depend on who runs the tests.
 */
#include "platform/system.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/errors.h"
#include "platform/handles.h"
#include "tests/support/child_process.h"

namespace {

using namespace win;

class System : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a replaced platform does not reach the next test.
  void TearDown() override { ResetEmulatedPlatformForTesting(); }
};

TEST_F(System, VersionIsXpWithTerminalServices) {
  OSVERSIONINFOEXW ex{};
  // The size must be set before the call, because it tells GetVersionExW which of the two
  // structures it was given.
  ex.dwOSVersionInfoSize = sizeof(ex);
  ASSERT_TRUE(GetVersionExW(&ex));
  EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(ex.dwMajorVersion, 5u);
  EXPECT_EQ(ex.dwMinorVersion, 1u);
  EXPECT_EQ(ex.dwBuildNumber, 2600u);
  EXPECT_TRUE(ex.wSuiteMask & VER_SUITE_TERMINAL);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  EXPECT_EQ(std::u16string(ex.szCSDVersion), u"Service Pack 3");

  OSVERSIONINFOW plain{};
  plain.dwOSVersionInfoSize = sizeof(plain);
  ASSERT_TRUE(GetVersionExW(&plain));
  EXPECT_EQ(plain.dwMajorVersion, 5u);

  OSVERSIONINFOW wrong{};
  // 100 is the size of neither structure, the plain one taking 276 bytes and the extended one 284,
  // so the call must refuse it.
  wrong.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&wrong));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(System, EmulatedNineXFamily) {
  EmulatedPlatform p;
  p.platform_id = VER_PLATFORM_WIN32_WINDOWS;
  p.major = 4;
  p.minor = 10;
  p.build = 2222;
  p.suite_mask = 0;
  SetEmulatedPlatformForTesting(p);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
  EXPECT_EQ(info.dwMinorVersion, 10u);
  EXPECT_EQ(info.dwBuildNumber & 0xFFFF, 2222u);  // 9x keeps the version in the high word
}

// A type's place follows from its bit number: three condition bits at three times that number. The
// minor version is bit 0 and shifts by 0, the major version bit 1 and shifts by 3, the suite bit 6
// and shifts by 18, the product type bit 7 and shifts by 21.
TEST_F(System, VerSetConditionMaskPlacesThreeBitsPerType) {
  EXPECT_EQ(VerSetConditionMask(0, VER_MINORVERSION, VER_EQUAL), 1ull);
  EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL), 3ull << 3);
  EXPECT_EQ(VerSetConditionMask(0, VER_SUITENAME, VER_AND), 6ull << 18);
  EXPECT_EQ(VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_OR), 7ull << 21);
  // Setting a second condition for a type must replace the first. Merely or-ing VER_GREATER, 2,
  // into VER_LESS, 4, would leave 6, which means VER_AND. A condition of 0 changes nothing.
  ULONGLONG mask = VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS);
  EXPECT_EQ(VerSetConditionMask(mask, VER_BUILDNUMBER, VER_GREATER), 2ull << 6);
  EXPECT_EQ(VerSetConditionMask(mask, VER_BUILDNUMBER, 0), mask);
}

TEST_F(System, VerifyVersionInfoAnswersTheEmulatedSystem) {
  // Asks whether the running system stands in the given relation to the wanted version, so
  // VER_GREATER means that the system is the newer one. The same condition is set for major, minor
  // and service pack.
  auto verify = [](DWORD major, DWORD minor, WORD sp, BYTE condition) {
    OSVERSIONINFOEXW want{};
    want.dwOSVersionInfoSize = sizeof(want);
    want.dwMajorVersion = major;
    want.dwMinorVersion = minor;
    want.wServicePackMajor = sp;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, condition);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, condition);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, condition);
    return VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
  };
  // The system is 5.1 with service pack 3, and the first part that differs decides. Against 4.90
  // sp 9, major 5 is greater than 4, so the lower minor and service pack do not count. Against 5.2
  // sp 0, minor 1 is less than 2, so VER_LESS_EQUAL holds although 3 is more than 0. With all
  // three equal, VER_LESS fails.
  struct Case {
    DWORD major, minor;
    WORD sp;
    BYTE condition;
    BOOL expected;
  } cases[] = {
      {5, 1, 3, VER_EQUAL, TRUE},         {5, 0, 0, VER_GREATER_EQUAL, TRUE},
      {5, 1, 2, VER_GREATER_EQUAL, TRUE}, {5, 1, 4, VER_GREATER_EQUAL, FALSE},
      {4, 90, 9, VER_GREATER, TRUE},      {6, 0, 0, VER_GREATER_EQUAL, FALSE},
      {6, 0, 0, VER_LESS, TRUE},          {5, 2, 0, VER_LESS_EQUAL, TRUE},
      {5, 1, 3, VER_LESS, FALSE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify(c.major, c.minor, c.sp, c.condition), c.expected)
        << c.major << "." << c.minor << " sp" << c.sp << " condition " << int(c.condition);
    if (!c.expected) {
      EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
    }
  }
}

TEST_F(System, VerifyVersionInfoSuiteAndArguments) {
  OSVERSIONINFOEXW want{};
  want.dwOSVersionInfoSize = sizeof(want);
  want.wSuiteMask = VER_SUITE_TERMINAL;
  ULONGLONG and_mask = VerSetConditionMask(0, VER_SUITENAME, VER_AND);
  EXPECT_TRUE(VerifyVersionInfoW(&want, VER_SUITENAME, and_mask));
  // The system has the terminal suite but not the enterprise one. VER_AND wants both bits and
  // fails; VER_OR is content with one.
  want.wSuiteMask = VER_SUITE_TERMINAL | VER_SUITE_ENTERPRISE;
  EXPECT_FALSE(VerifyVersionInfoW(&want, VER_SUITENAME, and_mask));
  EXPECT_TRUE(VerifyVersionInfoW(&want, VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_OR)));
  want.dwPlatformId = VER_PLATFORM_WIN32_NT;
  // The suite mask still asks for both suites here, but fields not named in the type mask are not
  // compared.
  EXPECT_TRUE(VerifyVersionInfoW(&want, VER_PLATFORMID, VerSetConditionMask(0, VER_PLATFORMID, VER_EQUAL)));

  // A type without a condition in the mask, and below it a mask without a type to check, are wrong
  // arguments and not a failed comparison, so the error differs from ERROR_OLD_WIN_VERSION.
  EXPECT_FALSE(VerifyVersionInfoW(&want, VER_SUITENAME, 0));
  EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
  EXPECT_FALSE(VerifyVersionInfoW(&want, 0, and_mask));
  EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);

  EmulatedPlatform p;
  // With no suites on the emulated system the same question that succeeded above must fail.
  p.suite_mask = 0;
  SetEmulatedPlatformForTesting(p);
  want.wSuiteMask = VER_SUITE_TERMINAL;
  EXPECT_FALSE(VerifyVersionInfoW(&want, VER_SUITENAME, and_mask));
}

// ---- SIDs and tokens -------------------------------------------------------

struct Sid {
  // Filled through its address by AllocateAndInitializeSid. The struct must not be copied, or both
  // destructors would free the same SID.
  PSID value = nullptr;
  ~Sid() { FreeSid(value); }
};

TEST_F(System, WellKnownSids) {
  Sid everyone, admins, admins2;
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                       &everyone.value));
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins.value));
  ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins2.value));
  // S-1-1-0 in its documented bytes.
  const BYTE everyone_bytes[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // A SID takes 8 bytes and 4 more for each sub-authority: one gives 12 here, two give 16 for the
  // administrators.
  EXPECT_EQ(GetLengthSid(everyone.value), 12u);
  EXPECT_EQ(std::memcmp(everyone.value, everyone_bytes, 12), 0);
  EXPECT_EQ(GetLengthSid(admins.value), 16u);
  // These are separate allocations, so equality has to come from the contents and not from the
  // pointers.
  EXPECT_TRUE(EqualSid(admins.value, admins2.value));
  EXPECT_FALSE(EqualSid(admins.value, everyone.value));
  std::vector<BYTE> copy(16);
  // The first argument is the room at the destination; 12 bytes are too few for a SID of 16, and
  // the copy must be refused.
  EXPECT_FALSE(CopySid(12, copy.data(), admins.value));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_TRUE(CopySid(16, copy.data(), admins.value));
  EXPECT_TRUE(EqualSid(copy.data(), admins.value));
}

struct Token {
  HANDLE value = 0;
  ~Token() {
    // The value stays 0 when the open failed, as with the thread token below, and then there is
    // nothing to close.
    if (value) CloseHandle(value);
  }
};

// Asks for the size first, which must fail with ERROR_INSUFFICIENT_BUFFER, then fetches the data.
// SIDs in the answer are reached by pointers into the block, so callers must keep the vector as
// long as they use them.
std::vector<std::uint64_t> Query(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  EXPECT_FALSE(GetTokenInformation(token, what, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Rounds up to whole 64-bit elements, which also keeps pointers aligned: 20 bytes give 3
  // elements, or 24 bytes.
  std::vector<std::uint64_t> block((size + 7) / 8);
  EXPECT_TRUE(GetTokenInformation(token, what, block.data(), size, &size));
  return block;
}

bool TokenHasAdmins() {
  Token token;
  // A token that cannot be opened counts as one without the group, so false alone does not prove
  // that the group was looked for.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.value)) return false;
  auto block = Query(token.value, TokenGroups);
  Sid admins;
  AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                           0, 0, 0, 0, &admins.value);
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(block.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i)
    if (EqualSid(groups->Groups[i].Sid, admins.value)) return true;
  return false;
}

TEST_F(System, ProcessTokenReflectsTheRealUser) {
  Token thread_token;
  // A thread that impersonates nobody has no token of its own; it is not given the process's token
  // instead.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread_token.value));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

  Token token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.value));
  auto user_block = Query(token.value, TokenUser);
  auto* user = reinterpret_cast<TOKEN_USER*>(user_block.data());
  Sid expected_user;
  // A Unix user's SID has two sub-authorities under kUnixSidAuthority: 1, then the user id.
  ASSERT_TRUE(AllocateAndInitializeSid(&kUnixSidAuthority, 2, 1, static_cast<DWORD>(geteuid()), 0, 0, 0, 0, 0, 0,
                                       &expected_user.value));
  EXPECT_TRUE(EqualSid(user->User.Sid, expected_user.value));

  // The administrators group is listed exactly when the effective user is root.
  EXPECT_EQ(TokenHasAdmins(), geteuid() == 0);
  Sid everyone;
  AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone.value);
  BOOL member = FALSE;
  // A token of 0 asks about the caller itself, while the second check names the token. The user's
  // own SID counts as a membership there.
  ASSERT_TRUE(CheckTokenMembership(0, everyone.value, &member));
  EXPECT_TRUE(member);
  ASSERT_TRUE(CheckTokenMembership(token.value, expected_user.value, &member));
  EXPECT_TRUE(member);
}

// Drops root in a child and reports whether the token still lists the
// Administrators group.
ORVEX_TEST_CHILD(admins_after_dropping_root) {
  // Supplementary groups and group id go first, because after setuid the process may no longer
  // change them. Exit code 2 keeps a failed drop apart from a token that still lists the group, 1.
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 2;
  return TokenHasAdmins() ? 1 : 0;
}

TEST_F(System, AdministratorsOnlyForRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop it";
  EXPECT_TRUE(TokenHasAdmins());
  // Done in a child, as a process that has given up root this way cannot take it back for the
  // later tests.
  EXPECT_EQ(orvex::testing::RunChild("admins_after_dropping_root"), 0);
}

TEST_F(System, PrivilegesAreRecorded) {
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeDebugPrivilege", &luid));
  EXPECT_EQ(luid.LowPart, 20u);
  // Names match without regard to case. This lookup overwrites the first result, so the shutdown
  // privilege is the one switched on and off below.
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"seshutdownprivilege", &luid));
  EXPECT_EQ(luid.LowPart, 19u);
  LUID unknown;
  EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeMadeUpPrivilege", &unknown));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);

  Token token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token.value));
  TOKEN_PRIVILEGES change{1, {{luid, SE_PRIVILEGE_ENABLED}}};
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  // AdjustTokenPrivileges can return TRUE without having assigned everything and tells so through
  // the last error. Starting from another error shows that a full success really sets
  // ERROR_SUCCESS.
  SetLastError(ERROR_INVALID_DATA);
  ASSERT_TRUE(AdjustTokenPrivileges(token.value, FALSE, &change, sizeof(previous), &previous, &length));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(previous.PrivilegeCount, 1u);
  // The previous state is reported as it was before the change, so the privilege enabled by this
  // call appears here as still off.
  EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
  EXPECT_TRUE(IsPrivilegeEnabled(luid));
  change.Privileges[0].Attributes = 0;
  ASSERT_TRUE(AdjustTokenPrivileges(token.value, FALSE, &change, 0, nullptr, nullptr));
  EXPECT_FALSE(IsPrivilegeEnabled(luid));
}

// ---- ACLs, descriptors and file modes --------------------------------------

struct Acl {
  // SetEntriesInAclW allocates the list and leaves it to the caller, to be freed with LocalFree.
  PACL value = nullptr;
  ~Acl() { LocalFree(value); }
};

EXPLICIT_ACCESSW Entry(PSID sid, DWORD access, ACCESS_MODE mode = SET_ACCESS) {
  EXPLICIT_ACCESSW e{};
  e.grfAccessPermissions = access;
  e.grfAccessMode = mode;
  e.grfInheritance = NO_INHERITANCE;
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With TRUSTEE_IS_SID the name field carries the SID's pointer instead of text. Nothing is
  // copied, so the SID must outlive the entry.
  e.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  return e;
}

TEST_F(System, SetEntriesInAclBuildsTheDocumentedAcl) {
  Sid everyone, user;
  AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone.value);
  AllocateAndInitializeSid(&kUnixSidAuthority, 2, 1, 1000, 0, 0, 0, 0, 0, 0, &user.value);
  EXPLICIT_ACCESSW entries[] = {Entry(everyone.value, SYNCHRONIZE | 2), Entry(user.value, GENERIC_ALL)};
  Acl acl;
  ASSERT_EQ(SetEntriesInAclW(2, entries, nullptr, &acl.value), ERROR_SUCCESS);
  EXPECT_EQ(acl.value->AclRevision, ACL_REVISION);
  EXPECT_EQ(acl.value->AceCount, 2);
  // The list's header takes 8 bytes, and each entry 8 plus its SID: 20 for everyone and 24 for the
  // user, 52 in all.
  EXPECT_EQ(acl.value->AclSize, 8 + (8 + 12) + (8 + 16));
  void* raw = nullptr;
  // GetAce returns a pointer into the list itself, valid while acl lives. The entry's SID starts
  // in place at SidStart.
  ASSERT_TRUE(GetAce(acl.value, 0, &raw));
  auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(ace->Header.AceFlags, 0);
  EXPECT_EQ(ace->Mask, SYNCHRONIZE | 2);
  EXPECT_TRUE(EqualSid(&ace->SidStart, everyone.value));
  ASSERT_TRUE(GetAce(acl.value, 1, &raw));
  EXPECT_TRUE(EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(raw)->SidStart, user.value));

  // SET_ACCESS on an existing ACL replaces the trustee's entry; DENY goes first.
  EXPLICIT_ACCESSW more[] = {Entry(everyone.value, GENERIC_READ), Entry(user.value, GENERIC_WRITE, DENY_ACCESS)};
  Acl second;
  ASSERT_EQ(SetEntriesInAclW(2, more, acl.value, &second.value), ERROR_SUCCESS);
  // Everyone's old entry is replaced, the user's allowing entry stays, and a denying one is added
  // for the same user, which makes three.
  EXPECT_EQ(second.value->AceCount, 3);
  ASSERT_TRUE(GetAce(second.value, 0, &raw));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(raw)->Header.AceType, ACCESS_DENIED_ACE_TYPE);
  ASSERT_TRUE(GetAce(second.value, 2, &raw));
  // The mask is the new one alone; the earlier SYNCHRONIZE | 2 has not been merged into it.
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(raw)->Mask, GENERIC_READ);

  EXPLICIT_ACCESSW by_name = Entry(everyone.value, GENERIC_READ);
  // Trustees given by name are not supported and must be refused, with no list handed back.
  by_name.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  Acl none;
  EXPECT_EQ(SetEntriesInAclW(1, &by_name, nullptr, &none.value), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(none.value, nullptr);
}

// Takes each list of entries through an ACL and a descriptor to the mode. The owner can read and
// write in all cases; what everyone or the users group is granted sets the bits of group and
// others alike.
TEST_F(System, SecurityAttributesBecomeFileModes) {
  Sid everyone, users, user;
  AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &everyone.value);
  AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0,
                           0, 0, 0, &users.value);
  AllocateAndInitializeSid(&kUnixSidAuthority, 2, 1, static_cast<DWORD>(geteuid()), 0, 0, 0, 0, 0, 0, &user.value);
  struct Case {
    const char* what;
    std::vector<EXPLICIT_ACCESSW> entries;
    mode_t mode;
    // Names the specific rights that merely read for the kind of object at hand. Right 0x0004
    // counts as writing by default and gives 0666, but gives 0644 when listed here. Together with
    // 0x0002, which is not listed, it is 0666 again.
    ACCESS_MASK read_only_rights = 0;  // of the object's kind
  } cases[] = {
      {"only the user", {Entry(user.value, GENERIC_ALL)}, 0600},
      {"everyone, all rights", {Entry(everyone.value, GENERIC_ALL), Entry(user.value, GENERIC_ALL)}, 0666},
      {"everyone, wait and signal", {Entry(everyone.value, SYNCHRONIZE | 0x0002)}, 0666},
      {"everyone, read only", {Entry(everyone.value, GENERIC_READ)}, 0644},
      {"users group", {Entry(users.value, GENERIC_READ | GENERIC_WRITE)}, 0666},
      {"everyone denied writing",
       {Entry(everyone.value, GENERIC_ALL), Entry(everyone.value, GENERIC_WRITE, DENY_ACCESS)},
       0644},
      {"empty DACL", {}, 0600},
      {"everyone, a right that writes", {Entry(everyone.value, 0x0004)}, 0666},
      {"everyone, a right that only reads for this kind", {Entry(everyone.value, 0x0004)}, 0644, 0x0004},
      {"everyone, reading and a right that writes", {Entry(everyone.value, 0x0004 | 0x0002)}, 0666, 0x0004},
  };
  for (const Case& c : cases) {
    Acl acl;
    std::vector<EXPLICIT_ACCESSW> entries = c.entries;
    ASSERT_EQ(SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl.value),
              ERROR_SUCCESS)
        << c.what;
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // The descriptor keeps a pointer to the list and no copy, so acl must live until the mode has
    // been computed.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl.value, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
    EXPECT_EQ(ModeFromSecurityAttributes(&sa, c.read_only_rights), c.mode) << c.what;
  }
  // Missing attributes, missing descriptor and missing DACL all fall back to the owner alone.
  EXPECT_EQ(ModeFromSecurityAttributes(nullptr), 0600u);
  SECURITY_ATTRIBUTES no_descriptor{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  EXPECT_EQ(ModeFromSecurityAttributes(&no_descriptor), 0600u);
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
  EXPECT_EQ(ModeFromSecurityAttributes(&sa), 0600u);  // no DACL: the default
  // The DACL is now present but null, which grants everything, unlike the empty one in the table,
  // which grants nothing. The attributes still point at this descriptor, so the next call sees the
  // change.
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  EXPECT_EQ(ModeFromSecurityAttributes(&sa), 0666u);  // null DACL: open to all
}

TEST_F(System, DescriptorCalls) {
  SECURITY_DESCRIPTOR sd;
  // A revision other than SECURITY_DESCRIPTOR_REVISION is refused.
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // The outputs start as the opposite of what is expected, so the checks below show that the call
  // wrote all three. The made-up pointer is compared and not followed.
  BOOL present = TRUE, defaulted = TRUE;
  PACL acl = reinterpret_cast<PACL>(1);
  ASSERT_TRUE(GetSecurityDescriptorDacl(&sd, &present, &acl, &defaulted));
  EXPECT_FALSE(present);
  EXPECT_EQ(acl, nullptr);
  EXPECT_FALSE(defaulted);
  // LocalFree answers null on success and gives the handle back on failure.
  EXPECT_EQ(LocalFree(LocalAlloc(LPTR, 10)), nullptr);
}

}  // namespace
