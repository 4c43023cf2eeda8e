/*
 * Checks the system helpers against an emulated platform: waits that pump messages, version and
 * rights queries, library versions, window enabling, run-time bound functions and security
 * descriptors. The fixture resets the emulated platform, the table of built-in modules and the
 * helpers' cached answers around each test, because some helpers ask once and keep the answer. A
 * test that changes the platform or an export midway must therefore also reset the helpers to see
 * the change, and several tests leave that out to prove the caching. The wait tests count messages
 * through a dispatch hook that can signal an event on the third one.
 */
#include "tests/support/scoped_handle.h"
#include "common/system_helpers.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/timeapi.h"
#include "platform/windows.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace {

using namespace win;
using orvex::DllVersion;

std::atomic<int> g_dispatched{0};
// Zero means no event. SetUp clears it, so a handle from an earlier test is not signalled later.
std::atomic<HANDLE> g_set_on_third{0};
std::atomic<HANDLE> g_set_also{0};

// Counts WM_USER alone, so other messages can't upset the totals. The event is set from inside the
// dispatch, which means a wait on it can end only if the wait itself pumps messages.
LRESULT CountingDispatch(const MSG* msg) {
  if (msg->message != WM_USER) return 0;
  if (++g_dispatched == 3) {
    if (HANDLE e = g_set_on_third.load()) SetEvent(e);
    if (HANDLE e = g_set_also.load()) SetEvent(e);
  }
  return 0;
}

class SystemHelpers : public orvex::testing::RootedTest {
 protected:
  // The base class goes first, then the resets, then the hook and its counters. The queue is
  // emptied last, since a test may leave posted messages behind, as the zero-time wait does;
  // removing them without dispatching keeps the count at zero.
  void SetUp() override {
    RootedTest::SetUp();
    Reset();
    MessageHooks hooks;
    hooks.dispatch = CountingDispatch;
    SetMessageHooks(hooks);
    g_dispatched = 0;
    g_set_on_third = 0;
    g_set_also = 0;
    MSG msg;
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
    }
  }
  void TearDown() override {
    SetMessageHooks(MessageHooks{});
    Reset();
    RootedTest::TearDown();
  }
  // The cached answers have to go along with the platform and modules they were taken from, or the
  // next test would see the old ones.
  static void Reset() {
    ResetEmulatedPlatformForTesting();
    ResetBuiltinModulesForTesting();
    orvex::ResetSystemHelpersForTesting();
  }
  // Sets the platform and then drops the cached answers; without the second step IsWindowsNT would
  // go on reporting the previous platform.
  static void Emulate(DWORD platform_id, DWORD major, DWORD minor, WORD suite) {
    EmulatedPlatform p;
    p.platform_id = platform_id;
    p.major = major;
    p.minor = minor;
    p.suite_mask = suite;
    SetEmulatedPlatformForTesting(p);
    orvex::ResetSystemHelpersForTesting();
  }
  // Posts to the calling thread's own queue, so the messages are already waiting when the helper
  // under test starts. A failed post ends this function, not the test that called it.
  static void PostToSelf(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, i, 0));
  }
};

using orvex::testing::Handle;

// ---- Waits ---------------------------------------------------------------

TEST_F(SystemHelpers, WaitWithZeroTimeDoesOnlyTheFinalWait) {
  // Both are manual-reset events, one clear and one set, so the two waits below must give
  // different results even with no time to wait.
  Handle unset(CreateEventW(nullptr, TRUE, FALSE, nullptr)), set(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  PostToSelf(2);
  EXPECT_EQ(orvex::WaitWithMessages(1, &unset.value, FALSE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(orvex::WaitOneWithMessages(set.value, 0), WAIT_OBJECT_0);
  EXPECT_EQ(g_dispatched.load(), 0);  // nothing pumped
  MSG msg;
  // Still queued, so the zero-time waits did not remove the messages either.
  EXPECT_TRUE(PeekMessageW(&msg, 0, 0, 0, PM_NOREMOVE));
}

// The thread id travels in the pointer's value, so nothing has to outlive the thread's start.
DWORD PostThree(void* p) {
  DWORD target = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p));
  for (int i = 0; i < 3; ++i) PostThreadMessageW(target, WM_USER, i, 0);
  return 0;
}

TEST_F(SystemHelpers, WaitDispatchesMessagesUntilTheHandleIsSignalled) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Only the third dispatched message sets the event. A wait that did not dispatch would never
  // return.
  g_set_on_third = event.value;
  Handle poster(CreateThread(nullptr, 0, PostThree, reinterpret_cast<void*>(std::uintptr_t{GetCurrentThreadId()}),
                             0, nullptr));
  EXPECT_EQ(orvex::WaitOneWithMessages(event.value, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(g_dispatched.load(), 3);
  WaitForSingleObject(poster.value, INFINITE);
}

// One event is set from the start and the other after the third message. While the first two are
// handled just one handle is signalled, so a wait that took input for success would end with a
// count below 3.
TEST_F(SystemHelpers, WaitAllIsNotEndedByInputAlone) {
  Handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr)), b(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  HANDLE both[] = {a.value, b.value};
  g_set_on_third = a.value;
  PostToSelf(3);
  EXPECT_EQ(orvex::WaitWithMessages(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(g_dispatched.load(), 3);
}

TEST_F(SystemHelpers, WaitTimesOutWithTheFinalWaitsResult) {
  Handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  PostToSelf(2);
  DWORD start = GetTickCount();
  EXPECT_EQ(orvex::WaitOneWithMessages(event.value, 30), WAIT_TIMEOUT);
  // One millisecond of slack allows for the coarse tick count. The unsigned difference stays right
  // even if the counter wraps in between.
  EXPECT_GE(GetTickCount() - start, 29u);
  EXPECT_EQ(g_dispatched.load(), 2);
}

TEST_F(SystemHelpers, SleepDispatchesWhatArrives) {
  PostToSelf(2);
  DWORD start = GetTickCount();
  orvex::SleepWithMessages(20);
  EXPECT_GE(GetTickCount() - start, 19u);
  EXPECT_EQ(g_dispatched.load(), 2);
  MSG msg;
  // The messages were removed as well as dispatched.
  EXPECT_FALSE(PeekMessageW(&msg, 0, 0, 0, PM_NOREMOVE));
}

// ---- Platform answers ----------------------------------------------------

TEST_F(SystemHelpers, NtAndItsCache) {
  // The default emulated platform is an NT one.
  EXPECT_EQ(orvex::IsWindowsNT(), 1);
  EmulatedPlatform p;
  p.platform_id = VER_PLATFORM_WIN32_WINDOWS;
  SetEmulatedPlatformForTesting(p);
  // The platform has changed, but without a reset of the helpers the first answer stands.
  EXPECT_EQ(orvex::IsWindowsNT(), 1);  // asked once
  orvex::ResetSystemHelpersForTesting();
  EXPECT_EQ(orvex::IsWindowsNT(), 0);
}

TEST_F(SystemHelpers, TerminalServerByVersion) {
  EXPECT_EQ(orvex::DetectTerminalServer(), 1);  // XP with Terminal Services
  Emulate(VER_PLATFORM_WIN32_NT, 5, 0, 0);
  EXPECT_EQ(orvex::DetectTerminalServer(), 0);
  // The suite bit is set here, yet it counts for nothing off NT.
  Emulate(VER_PLATFORM_WIN32_WINDOWS, 4, 10, VER_SUITE_TERMINAL);
  EXPECT_EQ(orvex::DetectTerminalServer(), 0);
  Emulate(VER_PLATFORM_WIN32_NT, 5, 1, VER_SUITE_TERMINAL);
  // Taking this export away must give 0 although the version and the suite bit would otherwise say
  // yes.
  ASSERT_TRUE(SetBuiltinExport(u"kernel32.dll", "VerSetConditionMask", nullptr));
  EXPECT_EQ(orvex::DetectTerminalServer(), 0);
}

// The byte count is separate from the text so that a test can store data without terminators or
// cut in the middle of a character.
void WriteProductSuite(const std::u16string& multi, DWORD bytes) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\ProductOptions", 0, nullptr,
                            0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, u"ProductSuite", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                           bytes),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(SystemHelpers, ProductSuiteBeforeVersionFive) {
  Emulate(VER_PLATFORM_WIN32_NT, 4, 0, 0);
  EXPECT_EQ(orvex::DetectTerminalServer(), 0);  // no key
  // The length is given because the text holds zeros: 14 + 1 characters, 15 + 1, and the zero that
  // ends the list make 32. Without it the string would stop after "Small Business".
  std::u16string suite(u"Small Business\0Terminal Server\0\0", 32);
  WriteProductSuite(suite, static_cast<DWORD>(suite.size() * 2));
  EXPECT_EQ(orvex::DetectTerminalServer(), 1);
  // An entry must match as a whole and in case: a prefix, a suffix or the empty name is not found.
  struct Case {
    const char* name;
    int expected;
  } cases[] = {{"Terminal Server", 1}, {"Small Business", 1}, {"terminal server", 0},
               {"Terminal", 0},        {"", 0},               {"Server", 0}};
  for (const Case& c : cases) EXPECT_EQ(orvex::ProductSuiteContains(c.name), c.expected) << c.name;
  EXPECT_EQ(orvex::ProductSuiteContains(nullptr), 0);
}

TEST_F(SystemHelpers, ProductSuiteWithoutTerminatorsStopsAtItsData) {
  std::u16string suite(u"Terminal Server");
  WriteProductSuite(suite, static_cast<DWORD>(suite.size() * 2));
  EXPECT_EQ(orvex::ProductSuiteContains("Terminal Server"), 1);
  // The data ends right after the last letter, so a name one letter shorter must not pass as a
  // match.
  EXPECT_EQ(orvex::ProductSuiteContains("Terminal Serve"), 0);
  // Five bytes are two whole characters and half of a third, so just "Te" can be found.
  WriteProductSuite(suite, 5);  // an odd, cut-off length
  EXPECT_EQ(orvex::ProductSuiteContains("Terminal Server"), 0);
  EXPECT_EQ(orvex::ProductSuiteContains("Te"), 1);
}

TEST_F(SystemHelpers, TerminalServerAnswerIsCached) {
  Emulate(VER_PLATFORM_WIN32_NT, 5, 1, 0);
  EXPECT_EQ(orvex::IsTerminalServer(), 0);
  // A default platform has Terminal Services. The helpers are deliberately not reset:
  // DetectTerminalServer looks afresh, while IsTerminalServer keeps its first 0.
  EmulatedPlatform p;  // Terminal Services appear
  SetEmulatedPlatformForTesting(p);
  EXPECT_EQ(orvex::DetectTerminalServer(), 1);
  EXPECT_EQ(orvex::IsTerminalServer(), 0);
}

TEST_F(SystemHelpers, AdminOnNineXIsAlwaysOne) {
  Emulate(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0);
  EXPECT_EQ(orvex::IsUserAdmin(), 1);
}

TEST_F(SystemHelpers, AdminFollowsTheRealRights) { EXPECT_EQ(orvex::IsUserAdmin(), geteuid() == 0 ? 1 : 0); }

// Runs in a child because the rights can't be regained afterwards. The groups go before the user
// id, since changing them needs the rights that setuid gives up. Exit code 2 means the drop
// failed, which keeps it apart from the answers 0 and 1.
ORVEX_TEST_CHILD(helpers_admin_as_nobody) {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 2;
  return orvex::IsUserAdmin();
}

TEST_F(SystemHelpers, NoAdminWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop it";
  EXPECT_EQ(orvex::testing::RunChild("helpers_admin_as_nobody"), 0);
}

// ---- Library versions ----------------------------------------------------

TEST_F(SystemHelpers, DllVersions) {
  struct Case {
    const char16_t* library;
    int result;
    DllVersion version;
  } cases[] = {
      {u"testlib_plain.dll", 0, {0, 0, 0, 0}},
      {u"testlib_dllver.dll", 1, {5, 82, 1234, DLLVER_PLATFORM_NT}},
      {u"testlib_initcc.dll", 1, {4, 70, 0, DLLVER_PLATFORM_WINDOWS}},
      {u"no_such_library.dll", 0, {0, 0, 0, 0}},
      {u"comctl32.dll", 1, {6, 0, 2600, DLLVER_PLATFORM_NT}},
  };
  for (const Case& c : cases) {
    DllVersion v;
    // Filled with a pattern so that a field left unwritten shows: a failed call must zero the
    // whole structure, not leave it alone.
    std::memset(&v, 0xAB, sizeof(v));
    EXPECT_EQ(orvex::GetDllVersion(c.library, &v), c.result);
    EXPECT_EQ(std::memcmp(&v, &c.version, sizeof(v)), 0)
        << v.major << "." << v.minor << "." << v.build << " " << v.platform;
  }
  // Released again.
  EXPECT_EQ(GetModuleHandleW(u"testlib_dllver.dll"), 0u);
  DllVersion comctl;
  EXPECT_EQ(orvex::GetComctlVersion(&comctl), 1);
  EXPECT_EQ(comctl.major, 6u);
}

// ---- Windows -------------------------------------------------------------

TEST_F(SystemHelpers, EnableChildWindowsReachesEveryLevel) {
  // Builds a dialog with a group and a button, and a further window inside the group. That inner
  // one would be missed by a pass over direct children.
  HWND dialog = RegisterWindowObject(std::make_shared<WindowObject>(), 0);
  HWND group = RegisterWindowObject(std::make_shared<WindowObject>(), dialog);
  HWND inner = RegisterWindowObject(std::make_shared<WindowObject>(), group);
  HWND button = RegisterWindowObject(std::make_shared<WindowObject>(), dialog);
  orvex::EnableChildWindows(dialog, FALSE);
  // The parent itself keeps its state; only what lies below it changes.
  EXPECT_TRUE(IsWindowEnabled(dialog));
  for (HWND w : {group, inner, button}) EXPECT_FALSE(IsWindowEnabled(w));
  orvex::EnableChildWindows(dialog, TRUE);
  for (HWND w : {group, inner, button}) EXPECT_TRUE(IsWindowEnabled(w));
  UnregisterWindowObject(dialog);
}

// ---- Run-time bindings ---------------------------------------------------

int g_counted = 0;
// Has to match the signature of the real export, since it is installed through a cast that hides a
// mismatch from the compiler.
BOOL CountingSetImageCount(HIMAGELIST, UINT) {
  ++g_counted;
  return TRUE;
}

TEST_F(SystemHelpers, SetImageCountBindsOnce) {
  EXPECT_EQ(orvex::NoOpCallback(1, 2), 0);
  // Without the UI layer there is no image list to count.
  EXPECT_EQ(orvex::BindSetImageCount(1, 5), FALSE);
  // The call above has already settled on the fallback, so the helpers must be reset before they
  // look again. The modules are reset before the export is set, as the other order would undo it.
  ResetBuiltinModulesForTesting();
  orvex::ResetSystemHelpersForTesting();
  SetBuiltinExport(u"comctl32.dll", "ImageList_SetImageCount", reinterpret_cast<FARPROC>(&CountingSetImageCount));
  EXPECT_EQ(orvex::BindSetImageCount(1, 5), TRUE);
  // Bound: taking the export away later changes nothing.
  SetBuiltinExport(u"comctl32.dll", "ImageList_SetImageCount", nullptr);
  EXPECT_EQ(orvex::BindSetImageCount(1, 5), TRUE);
  // Both calls reached the counting function, the second one through the stored pointer.
  EXPECT_EQ(g_counted, 2);
}

TEST_F(SystemHelpers, SetImageCountFallsBackToNoOp) {
  // The lookup can fail in two ways, with the library there but lacking the export, or with no
  // library at all. Both must end in the fallback that returns 0.
  struct Case {
    bool library_present;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    ResetBuiltinModulesForTesting();
    orvex::ResetSystemHelpersForTesting();
    SetBuiltinExport(u"comctl32.dll", "ImageList_SetImageCount", nullptr);
    SetBuiltinModulePresent(u"comctl32.dll", c.library_present);
    EXPECT_EQ(orvex::BindSetImageCount(1, 5), 0);
    ResetBuiltinModulesForTesting();  // back, but the lookup is not made again
    EXPECT_EQ(orvex::BindSetImageCount(1, 5), 0);
  }
}

TEST_F(SystemHelpers, SetEntriesInAclMissingFailsForGood) {
  SetBuiltinExport(u"ADVAPI32.dll", "SetEntriesInAclW", nullptr);
  // A non-null value that is never followed, there to show that the failing call clears the
  // output.
  PACL acl = reinterpret_cast<PACL>(8);
  EXPECT_EQ(orvex::BindSetEntriesInAcl(0, nullptr, nullptr, &acl), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(acl, nullptr);
  ResetBuiltinModulesForTesting();
  // The export is back, but the failed lookup is remembered.
  EXPECT_EQ(orvex::BindSetEntriesInAcl(0, nullptr, nullptr, &acl), ERROR_INVALID_FUNCTION);
  // Building a descriptor fails too while that lookup stays failed.
  EXPECT_EQ(orvex::MakeSecurityDescriptor(GENERIC_ALL), nullptr);
}

// ---- Security descriptors ------------------------------------------------

TEST_F(SystemHelpers, DescriptorForEveryoneAndTheUser) {
  // The mask passed in is what everyone gets; the current user's entry below has GENERIC_ALL
  // whatever the mask.
  PSECURITY_DESCRIPTOR sd = orvex::MakeSecurityDescriptor(SYNCHRONIZE | 0x0002);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(orvex::SecurityDescriptorOk(sd != nullptr), 1);
  // Each starts as the opposite of what is expected, so a call that leaves them unwritten fails
  // the test.
  BOOL present = FALSE, defaulted = TRUE;
  PACL acl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  ASSERT_NE(acl, nullptr);
  // Must hold before entries 0 and 1 are fetched and read below.
  ASSERT_EQ(acl->AceCount, 2);
  void* raw = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &raw));
  auto* everyone = static_cast<ACCESS_ALLOWED_ACE*>(raw);
  EXPECT_EQ(everyone->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(everyone->Header.AceFlags, 0);
  EXPECT_EQ(everyone->Mask, SYNCHRONIZE | 0x0002);
  PSID world = nullptr;
  AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &world);
  // The SID is stored inside the entry from this field on, so the field's address serves as the
  // SID.
  EXPECT_TRUE(EqualSid(&everyone->SidStart, world));
  FreeSid(world);
  ASSERT_TRUE(GetAce(acl, 1, &raw));
  auto* user = static_cast<ACCESS_ALLOWED_ACE*>(raw);
  EXPECT_EQ(user->Mask, GENERIC_ALL);
  PSID me = nullptr;
  // The user's SID here is the Unix authority with two parts, 1 and the effective user id.
  AllocateAndInitializeSid(&kUnixSidAuthority, 2, 1, static_cast<DWORD>(geteuid()), 0, 0, 0, 0, 0, 0, &me);
  EXPECT_TRUE(EqualSid(&user->SidStart, me));
  FreeSid(me);
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  // As file permissions the descriptor comes out as read and write for user, group and others.
  EXPECT_EQ(ModeFromSecurityAttributes(&sa), 0666u);
  orvex::FreeSecurityDescriptor(sd);
  orvex::FreeSecurityDescriptor(nullptr);
  // On NT a descriptor that could not be made counts as a failure.
  EXPECT_EQ(orvex::SecurityDescriptorOk(0), 0);
}

TEST_F(SystemHelpers, NoDescriptorOffNt) {
  Emulate(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0);
  EXPECT_EQ(orvex::MakeSecurityDescriptor(GENERIC_ALL), nullptr);
  // Off NT there is no descriptor to make, so its absence is accepted; the same argument gives 0
  // on NT.
  EXPECT_EQ(orvex::SecurityDescriptorOk(0), 1);
}

}  // namespace
