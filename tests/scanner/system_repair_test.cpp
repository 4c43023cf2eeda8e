// The engine's repair requests on a real session, with guest blocks as the
// engine builds them, over our registry and real files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "platform/enginecpu/guest_space.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "platform/text.h"
#include "scanner/engine/engine_session.h"
#include "scanner/engine/object_record.h"
#include "scanner/engine/restart_work.h"
#include "scanner/engine/session.h"
#include "scanner/engine/system_repair.h"
#include "tests/platform/admin_rights.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using enginecpu::GuestSpace;

// Box answers with g_answer and logs what it was shown in the three lists. SetUp empties the lists
// but leaves g_answer as it was, so a test that depends on the answer sets it first.
int g_answer = 0;
std::vector<std::u16string> g_texts, g_captions;
std::vector<win::UINT> g_styles;

// The text carries its id, so an expected "string 464" proves which string was asked for.
std::u16string LoadString(int id) { return u"string " + win::WideFromUtf8(std::to_string(id)); }
int Box(const win::WCHAR* text, const win::WCHAR* caption, win::UINT style, int default_answer) {
  EXPECT_EQ(default_answer, 1);
  g_texts.push_back(text);
  g_captions.push_back(caption);
  g_styles.push_back(style);
  return g_answer;
}

// A test lays out a request's arguments in guest memory with Ansi, Wide and Words, then passes the
// block's address to RepairSystem through Call. The return value and the out word are separate
// answers: a known request that could not do its work gives 0 with a failure value in the out
// word, while an unknown code or an unreadable block gives -1.
class SystemRepairTest : public testing::RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    session_ = std::make_unique<ScanSession>();
    ClearSession(session_.get());
    InitSessionState(session_.get());
    RepairUi ui{LoadString, Box};
    SetRepairUi(&ui);
    g_texts.clear();
    g_captions.clear();
    g_styles.clear();
    // Taken through Block like the arguments, so TearDown releases it with them.
    out_ = Block(4);
  }
  // The box functions are withdrawn and the guest blocks released while the session still exists;
  // its token goes last, before the base class cleans up.
  void TearDown() override {
    SetRepairUi(nullptr);
    for (GuestAddress a : blocks_) GuestSpace::Instance().Release(a);
    ForgetSessionToken(session_.get());
    RootedTest::TearDown();
  }
  // Each address is remembered for TearDown, so a test never releases a block itself, even when an
  // assertion ends it early.
  GuestAddress Block(std::uint32_t size) {
    const GuestAddress a = GuestSpace::Instance().Allocate(size, enginecpu::GuestProtection::kReadWrite);
    blocks_.push_back(a);
    return a;
  }
  GuestAddress Ansi(const std::string& text) {
    // One byte more than the text for the terminator: "RB" takes 3 bytes.
    const GuestAddress a = Block(static_cast<std::uint32_t>(text.size() + 1));
    std::memcpy(Host(a), text.c_str(), text.size() + 1);
    return a;
  }
  GuestAddress Wide(const std::u16string& text) {
    // Two bytes a unit, terminator included: a text of 3 units takes 8 bytes.
    const GuestAddress a = Block(static_cast<std::uint32_t>((text.size() + 1) * 2));
    std::memcpy(Host(a), text.c_str(), (text.size() + 1) * 2);
    return a;
  }
  // Builds an argument block of 32-bit words, where a pointer is the guest address of another
  // block. Words({Ansi(path), Ansi("RB")}) makes both texts first, then an 8-byte block that holds
  // their two addresses.
  GuestAddress Words(const std::vector<std::uint32_t>& words) {
    const GuestAddress a = Block(static_cast<std::uint32_t>(words.size() * 4));
    std::memcpy(Host(a), words.data(), words.size() * 4);
    return a;
  }
  static void* Host(GuestAddress a) { return GuestSpace::Instance().RawPointer(a, 1); }
  std::uint32_t Out() const {
    std::uint32_t v;
    std::memcpy(&v, Host(out_), 4);
    return v;
  }
  // The request's return and its out value.
  std::pair<std::int32_t, std::uint32_t> Call(std::uint32_t code, std::uint32_t argument) {
    // The filler reads back as 0xEEEEEEEE, so an expected 0 or 1 can only be there because the
    // request wrote it.
    std::memset(Host(out_), 0xEE, 4);
    const std::int32_t r = RepairSystem(session_.get(), code, argument, out_);
    return {r, Out()};
  }
  // Reads the registry directly, not through a repair request, so it checks the requests
  // independently. The two markers tell a deleted value from a deleted key.
  static std::u16string Value(win::HKEY root, const char16_t* key, const char16_t* name) {
    win::HKEY k = 0;
    if (win::RegOpenKeyExW(root, key, 0, win::KEY_READ, &k) != 0) return u"<no key>";
    win::WCHAR text[256] = {};
    const int ok = ReadRegistryString(k, name, text, 256);
    win::RegCloseKey(k);
    return ok ? std::u16string(text) : u"<no value>";
  }

  std::unique_ptr<ScanSession> session_;
  std::vector<GuestAddress> blocks_;
  GuestAddress out_ = 0;
};

TEST_F(SystemRepairTest, RegistryRequestsTakeEachPrefixInAnyCase) {
  struct Case {
    const char* prefix;
    win::HKEY root;
  };
  const Case cases[] = {{"hklm\\", win::HKEY_LOCAL_MACHINE}, {"hkcu\\", win::HKEY_CURRENT_USER},
                        {"hkcr\\", win::HKEY_CLASSES_ROOT}, {"hku\\", win::HKEY_USERS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    win::HKEY key = 0;
    // The subkey makes RepairTest a key with a child, so the deletion by 1004 further down has to
    // take the whole branch.
    ASSERT_EQ(RegOpenOrCreate(c.root, u"RepairTest\\Sub", &key, win::KEY_ALL_ACCESS), 0);
    win::RegCloseKey(key);
    // The last part of the path is the value's name and the rest is its key:
    // "hklm\RepairTest\Name" means the value Name in RepairTest.
    const std::string value_path = std::string(c.prefix) + "RepairTest\\Name";
    // The request takes 8-bit text, while Value reads UTF-16 back; the Cyrillic word shows that
    // the conversion between them holds.
    EXPECT_EQ(Call(1006, Words({Ansi(value_path), Ansi(win::AnsiFromWide(u"Значение"))})), std::make_pair(0, 1u));
    EXPECT_EQ(Value(c.root, u"RepairTest", u"Name"), u"Значение");
    const GuestAddress buffer = Block(64);
    // The third word is the buffer's capacity, and the text comes back in 8-bit form.
    EXPECT_EQ(Call(1005, Words({Ansi(value_path), buffer, 64})), std::make_pair(0, 1u));
    EXPECT_EQ(win::WideFromAnsi(static_cast<const char*>(Host(buffer))), u"Значение");
    // A buffer too small for the value: not read.
    EXPECT_EQ(Call(1005, Words({Ansi(value_path), buffer, 4})), std::make_pair(0, 0u));
    EXPECT_EQ(Call(1007, Ansi(value_path)), std::make_pair(0, 1u));
    EXPECT_EQ(Value(c.root, u"RepairTest", u"Name"), u"<no value>");
    EXPECT_EQ(Call(1004, Ansi(std::string(c.prefix) + "RepairTest")), std::make_pair(0, 1u));
    // The key itself must fail to open here, so the name passed does not matter.
    EXPECT_EQ(Value(c.root, u"RepairTest", nullptr), u"<no key>");
  }
  // Another prefix, or a key that is not there.
  EXPECT_EQ(Call(1006, Words({Ansi("HKEY_LOCAL_MACHINE\\RepairTest\\Name"), Ansi("x")})), std::make_pair(0, 0u));
  EXPECT_EQ(Call(1007, Ansi("HKLM\\NoSuchKey\\Name")), std::make_pair(0, 0u));
  // A value beyond what a read takes is not read.
  win::HKEY key = 0;
  // The loop deleted this key in its first round, so it has to be made again.
  ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, u"RepairTest", &key, win::KEY_ALL_ACCESS), 0);
  WriteRegistryString(key, u"Long", std::u16string(6000, u'a').c_str());
  win::RegCloseKey(key);
  // The block has room for 6000 characters and more, so the refusal comes from the length of the
  // value and not from the buffer.
  const GuestAddress big = Block(20000);
  EXPECT_EQ(Call(1005, Words({Ansi("HKLM\\RepairTest\\Long"), big, 20000})), std::make_pair(0, 0u));
}

TEST_F(SystemRepairTest, FileRequestsGoThroughTheSessionsHandles) {
  const std::string file = Path("data.bin");
  ASSERT_TRUE(testing::WriteFileBytes(file, "0123456789"));
  const std::string path = win::AnsiFromWide(win::LinuxToWindowsPath(file));
  // An open request puts the handle in the out word, so its failure value is 0xFFFFFFFF and not 0.
  // An unknown mode and a missing file both end that way.
  EXPECT_EQ(Call(1008, Words({Ansi(path), Ansi("XB")})).second, 0xFFFFFFFFu);
  EXPECT_EQ(Call(1008, Words({Ansi(path + ".missing"), Ansi("RB")})).second, 0xFFFFFFFFu);
  const std::uint32_t read_only = Call(1008, Words({Ansi(path), Ansi("RB")})).second;
  ASSERT_NE(read_only, 0xFFFFFFFFu);
  // Gives the size of the file behind the handle: ten bytes.
  EXPECT_EQ(Call(1011, read_only), std::make_pair(0, 10u));
  const GuestAddress buffer = Block(16);
  // The words are offset, count, handle and buffer: 3 bytes from offset 2 of "0123456789" are
  // "234".
  EXPECT_EQ(Call(1009, Words({2, 3, read_only, buffer})), std::make_pair(0, 1u));
  EXPECT_EQ(std::string(static_cast<const char*>(Host(buffer)), 3), "234");
  // Offset 8 plus 5 bytes would end at 13 in a file of 10; the request fails as a whole instead of
  // reporting the two bytes that are there.
  EXPECT_EQ(Call(1009, Words({8, 5, read_only, buffer})), std::make_pair(0, 0u));  // past the end
  EXPECT_EQ(Call(1012, read_only), std::make_pair(0, 1u));
  const std::uint32_t writable = Call(1008, Words({Ansi(path), Ansi("RWB")})).second;
  ASSERT_NE(writable, 0xFFFFFFFFu);
  std::memcpy(Host(buffer), "ab", 2);
  // Overwrites in place: the file now holds "ab23456789".
  EXPECT_EQ(Call(1010, Words({0, 2, writable, buffer})), std::make_pair(0, 1u));
  // A count of 0 writes nothing and ends the file at the offset, so five bytes stay: "ab234".
  EXPECT_EQ(Call(1010, Words({5, 0, writable, buffer})), std::make_pair(0, 1u));  // cut there
  EXPECT_EQ(Call(1012, writable), std::make_pair(0, 1u));
  EXPECT_EQ(testing::ReadFileBytes(file), "ab234");
  // The first close ended the handle, so a second one is answered with 0.
  EXPECT_EQ(Call(1012, writable), std::make_pair(0, 0u));
  // Deleting by 8-bit and UTF-16 path.
  EXPECT_EQ(Call(1015, Ansi(path)), std::make_pair(0, 1u));
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_TRUE(testing::WriteFileBytes(file, "x"));
  // The argument is the address of the path itself; 1000 below takes a block whose first word is
  // that address.
  EXPECT_EQ(Call(1016, Wide(win::LinuxToWindowsPath(file))), std::make_pair(0, 1u));
  EXPECT_FALSE(std::filesystem::exists(file));
  const std::string other = Path("other.bin");
  ASSERT_TRUE(testing::WriteFileBytes(other, "y"));
  EXPECT_EQ(Call(1000, Words({Wide(win::LinuxToWindowsPath(other))})), std::make_pair(0, 1u));
  EXPECT_FALSE(std::filesystem::exists(other));
  // Renaming.
  ASSERT_TRUE(testing::WriteFileBytes(other, "z"));
  const std::string target = Path("renamed.bin");
  // "data.bin" has 8 characters, so cutting them off leaves the folder with its backslash, to
  // which the other name is added.
  EXPECT_EQ(Call(1014, Words({Ansi(path.substr(0, path.size() - 8) + "other.bin"),
                              Ansi(win::AnsiFromWide(win::LinuxToWindowsPath(target)))})),
            std::make_pair(0, 1u));
  EXPECT_EQ(testing::ReadFileBytes(target), "z");
  EXPECT_FALSE(std::filesystem::exists(other));
}

// A source another program holds without sharing cannot be copied now: the
// rename waits for the restart, and until then both files are as they were.
TEST_F(SystemRepairTest, ARenameOfALockedSourceWaitsForTheRestart) {
  if (!testing::EnsureAdmin()) GTEST_SKIP() << "no administrator rights to be had";
  // A mark left from earlier would satisfy the check of IsRestartPending below without any help
  // from the rename.
  ClearRestartPending();
  const std::string source = Path("locked.bin");
  const std::string target = Path("target.bin");
  ASSERT_TRUE(testing::WriteFileBytes(source, "locked"));
  ASSERT_TRUE(testing::WriteFileBytes(target, "old target"));
  const std::u16string source_path = win::LinuxToWindowsPath(source);
  const std::u16string target_path = win::LinuxToWindowsPath(target);
  // Share mode 0 refuses other opens through the file layer for as long as this handle lives, so
  // it has to stay open across the request.
  win::HANDLE holder = win::CreateFileW(source_path.c_str(), win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING, 0, 0);
  ASSERT_NE(holder, win::INVALID_HANDLE_VALUE);
  // The out word is 1 although nothing has moved yet: putting the rename off counts as success.
  EXPECT_EQ(Call(1014, Words({Ansi(win::AnsiFromWide(source_path)), Ansi(win::AnsiFromWide(target_path))})),
            std::make_pair(0, 1u));
  win::CloseHandle(holder);
  EXPECT_EQ(IsRestartPending(), 1);
  EXPECT_EQ(testing::ReadFileBytes(source), "locked");
  EXPECT_EQ(testing::ReadFileBytes(target), "old target");
  bool scheduled = false;
  // Only the file names are compared, so it does not matter in what form the list keeps the full
  // paths, or what other operations it holds.
  for (const win::PendingFileOperation& op : win::PendingFileOperations())
    if (op.source.find(u"locked.bin") != std::u16string::npos && op.target.find(u"target.bin") != std::u16string::npos)
      scheduled = true;
  EXPECT_TRUE(scheduled);
  ClearRestartPending();
}

// The request's style has three parts. The lowest digit picks the buttons, the third digit passes
// through as the default button, and the top digits pick both icon and caption. So 0x100201
// becomes 0x242: abort/retry/ignore (0x2), the information icon (0x40) and the third button as
// default (0x200), under string 448.
TEST_F(SystemRepairTest, MessageRequestsMapStylesAndAnswers) {
  struct Case {
    std::uint32_t selector, style;
    int answer;
    std::uint32_t out;
    const char16_t* text;
    const char16_t* caption;
    win::UINT box;
  };
  // Selector 0xFFFFFFFF shows the block's own text, 0 shows string 464, and 3 has no text. The
  // box's answer is renumbered on the way out: Yes stays 6, No (7) becomes 4, and OK (1) becomes
  // 7. A request that shows no box also gives 7, so the out word alone does not tell it from OK.
  const Case cases[] = {
      {0xFFFFFFFFu, 0x000005, 7, 4, u"Продолжить?", u"", 0x4},          // yes/no answered No
      {0xFFFFFFFFu, 0x400105, 6, 6, u"Продолжить?", u"string 451", 0x124},
      {0, 0x300002, 1, 7, u"string 464", u"string 450", 0x10},
      {0, 0x100201, 3, 1, u"string 464", u"string 448", 0x242},      // abort
      {0, 0x200004, 4, 5, u"string 464", u"string 449", 0x35},       // retry
      {0, 0x000003, 2, 2, u"string 464", u"", 0x1},                  // cancel
      {0, 0x000006, 5, 3, u"string 464", u"", 0x3},                  // ignore
      {0, 0x000007, 6, 7, nullptr, nullptr, 0},                      // no such buttons: no box
      {3, 0x000005, 6, 7, nullptr, nullptr, 0},                      // no such text: no box
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.selector) + " " + std::to_string(c.style));
    g_texts.clear();
    g_captions.clear();
    g_styles.clear();
    g_answer = c.answer;
    // The words are selector, an unused 0 here, text, caption and style; a caption of 0 leaves the
    // choice to the icon.
    EXPECT_EQ(Call(1018, Words({c.selector, 0, Ansi(win::AnsiFromWide(u"Продолжить?")), 0, c.style})), std::make_pair(0, c.out));
    ASSERT_EQ(g_texts.size(), c.text ? 1u : 0u);
    if (!c.text) continue;
    EXPECT_EQ(g_texts[0], c.text);
    EXPECT_EQ(g_captions[0], c.caption);
    EXPECT_EQ(g_styles[0], c.box);
  }
  // A caption of the block replaces the icon's.
  EXPECT_EQ(Call(1018, Words({0xFFFFFFFFu, 0, Ansi("t"), Ansi(win::AnsiFromWide(u"Свой")), 0x400005})).first, 0);
  EXPECT_EQ(g_captions.back(), u"Свой");
}

TEST_F(SystemRepairTest, TheCurrentObjectsPathAndTheOtherCodes) {
  ObjectRecord* object = NewObjectRecord();
  const std::u16string saved = win::LinuxToWindowsPath(Path("dir\\wsock32.dll"));
  // The two paths differ on purpose: saved_path is where the object really lies, path is the
  // working copy. Requests 1019 and 1020 must answer with the first.
  object->saved_path = NewGuestText(win::LinuxToWindowsPath(Path("real.exe")).c_str());
  object->path = NewGuestText(win::LinuxToWindowsPath(Path("copy.tmp")).c_str());
  session_->current_object = object;
  const std::string real = win::AnsiFromWide(win::LinuxToWindowsPath(Path("real.exe")));
  const GuestAddress out = Block(512);
  // Call does not fit these requests: the out address is a whole text buffer, and the argument
  // word is capacity on the way in and needed length on the way out. The 'Q' filler shows whether
  // the buffer was written.
  auto path_call = [&](std::uint32_t code, std::uint32_t capacity) {
    const GuestAddress block = Words({capacity});
    std::memset(Host(out), 'Q', 512);
    const std::int32_t r = RepairSystem(session_.get(), code, block, out);
    std::uint32_t needed;
    std::memcpy(&needed, Host(block), 4);
    return std::make_pair(r, needed);
  };
  // A capacity of 4 is too small, yet the return is still 0; a caller has to compare the needed
  // length, terminator included, with what it offered.
  EXPECT_EQ(path_call(1019, 4), std::make_pair(0, static_cast<std::uint32_t>(real.size() + 1)));
  EXPECT_EQ(static_cast<const char*>(Host(out))[0], 'Q');  // left untouched
  EXPECT_EQ(path_call(1019, 512), std::make_pair(0, static_cast<std::uint32_t>(real.size() + 1)));
  EXPECT_EQ(std::string(static_cast<const char*>(Host(out))), real);
  // The same path again, in UTF-16.
  EXPECT_EQ(path_call(1020, 512).first, 0);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(Host(out))), win::WideFromAnsi(real));

  EXPECT_EQ(Call(1002, 0), std::make_pair(0, 1u));
  EXPECT_EQ(Call(10016, 0), std::make_pair(0, 0u));
  EXPECT_EQ(Call(1017, Words({Ansi("kernel32.dll"), Ansi("ExitProcess"), 0})), std::make_pair(0, 0u));
  // An unknown code fails by its return value, unlike a known request that merely could not do its
  // work.
  EXPECT_EQ(Call(4242, 0).first, -1);
  // Blocks outside the guest space fail without touching anything.
  EXPECT_EQ(Call(1016, 0xFFFFFFF0u).first, -1);
  EXPECT_EQ(Call(1006, 0).first, -1);

  // 10018: the start page blanked, the copy deleted, the shown file unhidden.
  FreeGuestBlock(object->saved_path);
  // Dropping the last extension of "song.MP3.VBS" gives "song.MP3", the file that the request has
  // to unhide.
  object->saved_path = NewGuestText(win::LinuxToWindowsPath(Path("song.MP3.VBS")).c_str());
  ASSERT_TRUE(testing::WriteFileBytes(Path("copy.tmp"), "v"));
  ASSERT_TRUE(testing::WriteFileBytes(Path("song.MP3"), "m"));
  const std::u16string shown = win::LinuxToWindowsPath(Path("song.MP3"));
  // Hidden beforehand, so the cleared bit checked below is the work of the request.
  ASSERT_TRUE(win::SetFileAttributesW(shown.c_str(), win::FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(Call(10018, 0), std::make_pair(0, 1u));
  EXPECT_FALSE(std::filesystem::exists(Path("copy.tmp")));
  EXPECT_EQ(win::GetFileAttributesW(shown.c_str()) & win::FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_EQ(Value(win::HKEY_CURRENT_USER, u"Software\\Microsoft\\Internet Explorer\\Main", u"Start Page"),
            u"about:blank");

  // 10010: the spare copy ".ska" takes the working path's place when there.
  FreeGuestBlock(object->saved_path);
  object->saved_path = NewGuestText(saved.c_str());
  ASSERT_TRUE(testing::WriteFileBytes(Path("copy.tmp"), "infected"));
  // No spare copy exists yet: the working copy is simply deleted, and the request still counts as
  // done.
  EXPECT_EQ(Call(10010, 0), std::make_pair(0, 1u));
  EXPECT_FALSE(std::filesystem::exists(Path("copy.tmp")));
  std::filesystem::create_directories(Path("dir"));
  ASSERT_TRUE(testing::WriteFileBytes(Path("dir/wsock32.ska"), "spare"));
  FreeGuestBlock(object->saved_path);
  // The spare's name is the saved path with another extension: dir/wsock32.dll leads to
  // dir/wsock32.ska.
  object->saved_path = NewGuestText(win::LinuxToWindowsPath(Path("dir/wsock32.dll")).c_str());
  // Written again because the call before deleted it.
  ASSERT_TRUE(testing::WriteFileBytes(Path("copy.tmp"), "infected"));
  EXPECT_EQ(Call(10010, 0), std::make_pair(0, 1u));
  EXPECT_EQ(testing::ReadFileBytes(Path("copy.tmp")), "spare");

  // The session outlives the record, so it must let go of it before the record is freed. The two
  // texts are separate guest blocks and are freed before the record that holds their addresses.
  session_->current_object = nullptr;
  FreeGuestBlock(object->saved_path);
  FreeGuestBlock(object->path);
  FreeObjectRecord(object);
}

}  // namespace
}  // namespace orvex
