/*
 * Checks how two settings records travel between memory, the registry and an XML document, guided
 * by tables that give each field's name, type, offset, default and group. The builders fill
 * records with values away from the defaults, the tests save or write them out, and a comparison
 * driven by the same tables names the fields that did not come back. The product root key has to
 * exist before a save stores anything, so the tests that save create it first. The lock fields
 * take a separate path: they are packed into one value under the product info key and not kept
 * with the other rows. Two cases run in a child process, one to read what another process stored
 * and one to make writes fail.
 */
#include "common/common_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/xml_tree.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::Exists;
using orvex::testing::Key;
using orvex::testing::RootedTest;
using win::ERROR_SUCCESS;
using win::HKEY_LOCAL_MACHINE;

// A failed assertion returns from this helper only. The caller carries on with a key that was not
// opened, and its own assertions then report the trouble.
void OpenOrCreate(const char16_t* path, Key* key) {
  ASSERT_EQ(RegOpenOrCreate(HKEY_LOCAL_MACHINE, path, key->out(), win::KEY_ALL_ACCESS), 0);
}

// Saving writes nothing while this key is missing, so a test that expects stored values calls this
// before its first save.
void MakeProductKey() {
  Key key;
  OpenOrCreate(kProductRootKey, &key);
}

// A missing key and a key without values both give an empty set. A test that expects no names
// therefore cannot tell the two apart.
std::set<std::u16string> ValueNames(const char16_t* path) {
  std::set<std::u16string> names;
  Key key;
  if (win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, win::KEY_READ, key.out()) != ERROR_SUCCESS)
    return names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    // Set again on each turn because the call replaces it with the length of the name it found,
    // and a longer name after a short one would no longer fit.
    DWORD length = 256;
    // Any error ends the loop, not only the end of the values. A name of more than 255 characters
    // would cut the set short.
    if (win::RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.insert(name);
  }
  return names;
}

// The array size is deduced from the field, so the limit follows the record's declaration and
// cannot be given wrongly by a caller.
template <std::size_t N>
void Put(char16_t (&field)[N], const std::u16string& text) {
  // Strictly less, so that at least one zero character remains as the terminator after the copy.
  ASSERT_LT(text.size(), N);
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, text.data(), text.size() * 2);
}

// Records with every field away from its default; bytes after each text
// are zero, as a load into a zeroed record leaves them.
CommonSettings FilledCommon() {
  CommonSettings s;
  std::memset(&s, 0, sizeof(s));
  // The lock has to be on for the password to survive a save. With LockSettings at 0 only the
  // unlocked marker is stored, and the load gives kNoLockPassword.
  s.LockSettings = 1;
  // The value fits in 16 bits because only the low half is stored. A larger number would not come
  // back equal.
  s.LockPassword = 0xBEEF;
  s.CfgTimeStamp = 0x12345678;
  s.Use_SMTP = 1;
  s.SMTP_Flags = 0x55;
  Put(s.SMTP_Server, u"почта.пример.рф");
  Put(s.SMTP_Address_Sender, u"antivirus@example.org");
  Put(s.SMTP_Address_Virus, u"вирусы@example.org");
  Put(s.SMTP_Address_Error, u"errors@example.org");
  Put(s.SMTP_Username, u"Пользователь");
  Put(s.SMTP_Password, u"секретный пароль");
  s.Use_Winpopup = 1;
  // The longest text the field can hold: 2048 bytes are 1024 characters, one of them the
  // terminator.
  Put(s.Winpopup_Address, std::u16string(1023, u'Щ'));
  s.Winpopup_Timeout = 15;
  Put(s.Msg_Format_Virus, u"Найден вирус %s в %s");
  Put(s.Msg_Format_Error, u"Ошибка: %s");
  s.SilentMode = 1;
  // Zero is the value away from the default here, since the table's default is 1.
  // ServerInstallation below is 0 for the same reason, its default being 2.
  s.GraphicMode = 0;
  s.DontShowSplash = 1;
  Put(s.QuarantineDirectory, u"D:\\Карантин");
  s.CorporateInstallation = 1;
  s.ServerInstallation = 0;
  Put(s.InitData, u"начальные данные");
  return s;
}

KernelSettings FilledKernel() {
  KernelSettings s;
  std::memset(&s, 0, sizeof(s));
  s.ScannerCnt = 4;
  s.ShowSystemTasks = 1;
  // The switches whose default is 1 are set to 0, so a load that skipped the row and kept the
  // default would show up as a difference.
  s.AutoDeleteLogs = 0;
  s.LogsLifetime = 90;
  s.AutoDeleteOrxLogs = 0;
  s.OrxLogsLifetime = 7;
  s.AutoOptimizeLogs = 0;
  s.LogsOptimizePercent = 50;
  Put(s.PlainTextLog, u"C:\\Журнал.txt");
  s.MessageBoxTimeout = 0;
  Put(s.DefaultMessageAccount, u"Администратор");
  s.StatisticsEnabled = 1;
  s.FirstRelaySetting = 1;
  s.HubClientEnabled = 1;
  s.HubClientInterval = 60;
  Put(s.HubClientServer, u"центр.local");
  s.HubClientPort = 4444;
  s.SampleEnable = 0;
  s.SampleSendType = 2;
  s.StatisticSendType = 0;
  s.SampleLog = 0;
  // Fills the 4096-byte field to its last usable character, which tests the limit on the way out
  // and on the way back.
  Put(s.SampleExclude, std::u16string(2047, u'*'));
  Put(s.SampleMail, u"образцы@example.org");
  return s;
}

// Names of the rows whose fields differ; empty when the records are equal
// field for field (texts up to their terminators).
std::string DiffRecords(const void* a, const void* b, const SettingsTableEntry* table) {
  // Walks the table up to its SETTING_END row and compares only what the rows describe. A failure
  // message lists names such as "SMTP_Server SilentMode ", so several broken fields show at once.
  std::string differ;
  const auto* left = static_cast<const std::uint8_t*>(a);
  const auto* right = static_cast<const std::uint8_t*>(b);
  for (const SettingsTableEntry* e = table; e->type != SETTING_END; ++e) {
    bool same;
    if (e->type == SETTING_STRING || e->type == SETTING_SCRAMBLED) {
      // Texts are compared up to the terminator because the bytes behind it carry no meaning and
      // may differ. The bound of half the field size in bytes stops the scan in a field that has
      // no terminator.
      auto text = [e](const std::uint8_t* record) {
        const auto* field = reinterpret_cast<const char16_t*>(record + e->offset);
        std::size_t length = 0;
        while (length < e->size / 2 && field[length]) ++length;
        return std::u16string(field, length);
      };
      same = text(left) == text(right);
    } else {
      same = std::memcmp(left + e->offset, right + e->offset, e->size) == 0;
    }
    if (!same) differ += win::Utf8FromWide(e->name) + " ";
  }
  return differ;
}

class CommonSettingsTest : public RootedTest {};

// The tables as the records are stored: every row in order, with its type,
// size, default and group.
TEST_F(CommonSettingsTest, TheNoticeFormatsDefaultToWhatTheKernelServiceGave) {
  // These defaults are kept outside any record and take effect at the next call of
  // CommonSettingsDefaults. Records filled earlier do not change.
  SetNoticeFormatDefaults(u"вирус %s", std::u16string(300, u'e').c_str());
  auto record = std::make_unique<CommonSettings>();
  CommonSettingsDefaults(record.get());
  EXPECT_EQ(std::u16string(record->Msg_Format_Virus), u"вирус %s");
  // Cut to 256 characters.
  EXPECT_EQ(std::u16string(record->Msg_Format_Error), std::u16string(256, u'e'));
  // Puts the empty texts back. The row-by-row table test expects them as the defaults of both
  // notice formats, and what is set here would otherwise last for the rest of the process.
  SetNoticeFormatDefaults(u"", u"");
  CommonSettingsDefaults(record.get());
  EXPECT_EQ(record->Msg_Format_Virus[0], 0);
}

TEST_F(CommonSettingsTest, TablesDescribeTheRecordsRowByRow) {
  // The expected form of one table row. dword_default counts only for numbers. For texts, a null
  // text_default demands a null pointer in the table, while u"" demands a pointer to an empty
  // text.
  struct Row {
    const char16_t* name;
    std::int32_t type;
    std::uint32_t size;
    std::uint32_t dword_default;
    const char16_t* text_default;
    std::uint32_t groups;
  };
  const Row common[] = {
      {u"LockSettings", SETTING_DWORD, 4, 0, nullptr, 1},
      {u"LockPassword", SETTING_DWORD, 4, 0xFFFFFFFF, nullptr, 1},
      {u"CfgTimeStamp", SETTING_DWORD, 4, 0, nullptr, 8},
      {u"Use_SMTP", SETTING_DWORD, 4, 0, nullptr, 2},
      {u"SMTP_Flags", SETTING_DWORD, 4, 0, nullptr, 2},
      {u"SMTP_Server", SETTING_STRING, 512, 0, nullptr, 2},
      {u"SMTP_Address_Sender", SETTING_STRING, 512, 0, nullptr, 2},
      {u"SMTP_Address_Virus", SETTING_STRING, 512, 0, nullptr, 2},
      {u"SMTP_Address_Error", SETTING_STRING, 512, 0, nullptr, 2},
      {u"SMTP_Username", SETTING_STRING, 128, 0, nullptr, 2},
      {u"SMTP_Password", SETTING_SCRAMBLED, 128, 0, nullptr, 2},
      {u"Use_Winpopup", SETTING_DWORD, 4, 0, nullptr, 2},
      {u"Winpopup_Address", SETTING_STRING, 2048, 0, nullptr, 2},
      {u"Winpopup_Timeout", SETTING_DWORD, 4, 60, nullptr, 2},
      {u"Msg_Format_Virus", SETTING_STRING, 2048, 0, u"", 2},
      {u"Msg_Format_Error", SETTING_STRING, 2048, 0, u"", 2},
      {u"SilentMode", SETTING_DWORD, 4, 0, nullptr, 4},
      {u"GraphicMode", SETTING_DWORD, 4, 1, nullptr, 4},
      {u"DontShowSplash", SETTING_DWORD, 4, 0, nullptr, 4},
      {u"QuarantineDirectory", SETTING_STRING, 520, 0, u"c:\\Program Files\\Trelane\\infected", 4},
      {u"CorporateInstallation", SETTING_DWORD, 4, 2, nullptr, 0x10},
      {u"ServerInstallation", SETTING_DWORD, 4, 2, nullptr, 0x10},
      {u"InitData", SETTING_SCRAMBLED, 64, 0, nullptr, 0x10},
  };
  const Row kernel[] = {
      {u"ScannerCnt", SETTING_DWORD, 4, 1, nullptr, 1},
      {u"ShowSystemTasks", SETTING_DWORD, 4, 0, nullptr, 1},
      {u"AutoDeleteLogs", SETTING_DWORD, 4, 1, nullptr, 2},
      {u"LogsLifetime", SETTING_DWORD, 4, 30, nullptr, 2},
      {u"AutoDeleteOrxLogs", SETTING_DWORD, 4, 1, nullptr, 2},
      {u"OrxLogsLifetime", SETTING_DWORD, 4, 30, nullptr, 2},
      {u"AutoOptimizeLogs", SETTING_DWORD, 4, 1, nullptr, 2},
      {u"LogsOptimizePercent", SETTING_DWORD, 4, 25, nullptr, 2},
      {u"PlainTextLog", SETTING_STRING, 128, 0, nullptr, 2},
      {u"MessageBoxTimeout", SETTING_DWORD, 4, 300, nullptr, 4},
      {u"DefaultMessageAccount", SETTING_STRING, 256, 0, u"Administrator", 4},
      {u"StatisticsEnabled", SETTING_DWORD, 4, 0, nullptr, 4},
      {u"FirstRelaySetting", SETTING_DWORD, 4, 0, nullptr, 4},
      {u"HubClientEnabled", SETTING_DWORD, 4, 0, nullptr, 8},
      {u"HubClientInterval", SETTING_DWORD, 4, 5, nullptr, 8},
      {u"HubClientServer", SETTING_STRING, 512, 0, nullptr, 8},
      {u"HubClientPort", SETTING_DWORD, 4, 2222, nullptr, 8},
      {u"SampleEnable", SETTING_DWORD, 4, 1, nullptr, 0x10},
      {u"SampleSendType", SETTING_DWORD, 4, 0xFFFFFFFF, nullptr, 0x10},
      {u"StatisticSendType", SETTING_DWORD, 4, 1, nullptr, 0x10},
      {u"SampleLog", SETTING_DWORD, 4, 1, nullptr, 0x10},
      {u"SampleExclude", SETTING_STRING, 4096, 0, u"*.doc|*.rtf|*.xl?|*.dbf|*.mdb|*.sxw|*.sxc", 0x10},
      {u"SampleMail", SETTING_STRING, 160, 0, nullptr, 0x10},
  };
  struct Table {
    const SettingsTableEntry* table;
    const Row* rows;
    std::size_t count;
    std::size_t record_size;
  } tables[] = {{kCommonSettingsTable, common, std::size(common), sizeof(CommonSettings)},
                {kKernelSettingsTable, kernel, std::size(kernel), sizeof(KernelSettings)}};
  for (const auto& t : tables) {
    // The sum of the sizes so far, which each row's offset must equal. The five numbers before
    // SMTP_Server take 20 bytes, so that field has to start at 20.
    std::uint32_t offset = 0;
    std::size_t i = 0;
    for (; t.table[i].type != SETTING_END; ++i) {
      // Stops before the expected array is read past its end when the table has more rows. A table
      // with fewer rows is caught by the count after the loop.
      ASSERT_LT(i, t.count);
      const SettingsTableEntry& e = t.table[i];
      const Row& r = t.rows[i];
      SCOPED_TRACE(std::string(win::Utf8FromWide(r.name)));
      EXPECT_EQ(std::u16string(e.name), r.name);
      EXPECT_EQ(e.type, r.type);
      EXPECT_EQ(e.size, r.size);
      EXPECT_EQ(e.offset, offset) << "rows follow each other without gaps";
      EXPECT_EQ(e.id, 0u);
      EXPECT_EQ(e.groups, r.groups);
      // The default is read as a number or as a pointer depending on the row's type; the other
      // member means nothing for that row.
      if (r.type == SETTING_DWORD) {
        EXPECT_EQ(e.default_value.value, r.dword_default);
      } else if (r.text_default) {
        ASSERT_NE(e.default_value.pointer, nullptr);
        EXPECT_EQ(std::u16string(static_cast<const char16_t*>(e.default_value.pointer)), r.text_default);
      } else {
        EXPECT_EQ(e.default_value.pointer, nullptr);
      }
      offset += e.size;
    }
    EXPECT_EQ(i, t.count);
    // Together with the offsets this shows that the rows cover the record completely: no unlisted
    // field at the end and no padding.
    EXPECT_EQ(offset, t.record_size);
  }
}

TEST_F(CommonSettingsTest, FreshRegistryGivesUnlockedDefaults) {
  CommonSettings common;
  // A nonzero fill, so the zeros checked below must have been written by the load.
  std::memset(&common, 0xCC, sizeof(common));
  // With nothing stored this load returns 1 while the kernel load below returns 0. The result
  // alone does not tell a caller whether any values came from the registry.
  EXPECT_EQ(LoadCommonSettings(&common, 1), 1);
  EXPECT_EQ(common.LockSettings, 0u);
  EXPECT_EQ(common.LockPassword, kNoLockPassword);
  EXPECT_EQ(common.GraphicMode, 1u);
  EXPECT_EQ(common.Winpopup_Timeout, 60u);
  EXPECT_EQ(common.CorporateInstallation, kInstallUndecided);
  EXPECT_EQ(std::u16string(common.QuarantineDirectory), u"c:\\Program Files\\Trelane\\infected");
  // Index 5 lies behind the terminator of the empty text and would still hold 0xCC if only the
  // first character had been set.
  EXPECT_EQ(common.SMTP_Server[5], 0) << "zeroed, not only terminated";

  KernelSettings kernel;
  // The record is not initialised beforehand. The last argument asks for the defaults first, so
  // every field is filled even though the load returns 0.
  EXPECT_EQ(LoadKernelSettings(&kernel, kAllGroups, 1), 0) << "no Kernel key";
  EXPECT_EQ(kernel.MessageBoxTimeout, 300u);
  EXPECT_EQ(kernel.SampleSendType, 0xFFFFFFFFu);
  EXPECT_EQ(std::u16string(kernel.DefaultMessageAccount), u"Administrator");
  EXPECT_EQ(std::u16string(kernel.SampleExclude), u"*.doc|*.rtf|*.xl?|*.dbf|*.mdb|*.sxw|*.sxc");

  // Nothing is written without the product key.
  EXPECT_EQ(SaveCommonSettings(&common, kAllGroups), 1);
  // The two saves report the missing product key differently, 1 for the common record and 0 for
  // the kernel record. Only the check below shows that neither of them created anything.
  EXPECT_EQ(SaveKernelSettings(&kernel, kAllGroups), 0);
  EXPECT_FALSE(Exists(kProductRootKey));
}

// Runs in its own process, so what it finds must come from the stored registry and not from memory
// shared with the saving test. Each step has its own exit code: 12, for example, means that
// loading the kernel record failed.
ORVEX_TEST_CHILD(load_both_records) {
  CommonSettings common;
  std::memset(&common, 0, sizeof(common));
  if (LoadCommonSettings(&common, 1) != 1) return 10;
  // Built by the same function as in the parent, so both sides agree on the values without passing
  // them along.
  CommonSettings expected_common = FilledCommon();
  if (!DiffRecords(&common, &expected_common, kCommonSettingsTable).empty()) return 11;
  KernelSettings kernel;
  std::memset(&kernel, 0, sizeof(kernel));
  if (LoadKernelSettings(&kernel, kAllGroups, 1) != 1) return 12;
  KernelSettings expected_kernel = FilledKernel();
  if (!DiffRecords(&kernel, &expected_kernel, kKernelSettingsTable).empty()) return 13;
  return 0;
}

TEST_F(CommonSettingsTest, RecordsSavedHereLoadInAnotherProcess) {
  MakeProductKey();
  CommonSettings common = FilledCommon();
  KernelSettings kernel = FilledKernel();
  ASSERT_EQ(SaveCommonSettings(&common, kAllGroups), 1);
  ASSERT_EQ(SaveKernelSettings(&kernel, kAllGroups), 1);
  // Both saves have to be finished before the child starts. It returns 0 only when each record
  // loaded completely and matched field by field.
  EXPECT_EQ(orvex::testing::RunChild("load_both_records"), 0);

  // Secrets are not stored as plain text.
  Key key;
  ASSERT_EQ(win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCommonSettingsKey, 0, win::KEY_READ, key.out()),
            ERROR_SUCCESS);
  char16_t text[64];
  // The ordinary string reader refuses the password value, and only the scrambled reader turns it
  // back into text. The buffer of 64 characters has the size of the record's field.
  EXPECT_EQ(ReadRegistryString(key, u"SMTP_Password", text, 64), 0);
  EXPECT_EQ(ReadRegistryScrambled(key, u"SMTP_Password", text, 64), 1);
  EXPECT_EQ(std::u16string(text), u"секретный пароль");
}

TEST_F(CommonSettingsTest, RecordsGoThroughADocumentAndBackFieldForField) {
  CommonSettings common = FilledCommon();
  KernelSettings kernel = FilledKernel();
  XmlDoc* doc = XmlDocCreate();
  // Each record gets its own node under the root, so the rows of one table are looked up only
  // among the values of its own record.
  XmlNode* root = XmlDocCreateRoot(doc, u"SETTINGS");
  XmlNode* common_node = NodeAddSubnode(doc, root, u"Common");
  XmlNode* kernel_node = NodeAddSubnode(doc, root, u"Kernel");
  ASSERT_NE(common_node, nullptr);
  ASSERT_NE(kernel_node, nullptr);
  ASSERT_EQ(SettingsToXml(doc, common_node, &common, kCommonSettingsTable, kAllGroups), 1);
  ASSERT_EQ(SettingsToXml(doc, kernel_node, &kernel, kKernelSettingsTable, kAllGroups), 1);
  std::uint32_t size = 0;
  // The first call has no buffer: it returns 2 and leaves the required size. The second call,
  // given that much room, writes the text and returns 0.
  ASSERT_EQ(XmlDocWrite(doc, nullptr, nullptr, &size), 2);
  std::vector<char> text(size);
  ASSERT_EQ(XmlDocWrite(doc, nullptr, text.data(), &size), 0);
  // The source document is freed before parsing, so everything read back has to come from the
  // written text.
  XmlDocFree(doc);

  XmlDoc* parsed = XmlDocCreate();
  ASSERT_EQ(XmlDocParse(parsed, text.data(), -1), 0);
  XmlNode* parsed_root = XmlDocRoot(parsed);
  CommonSettings common_back;
  std::memset(&common_back, 0, sizeof(common_back));
  // The defaults go in first on purpose for the comparison. The filled records differ from them in
  // every field, so a row missing from the document keeps its default and is named as a
  // difference.
  CommonSettingsDefaults(&common_back);
  KernelSettings kernel_back;
  std::memset(&kernel_back, 0, sizeof(kernel_back));
  KernelSettingsDefaults(&kernel_back);
  EXPECT_EQ(SettingsFromXml(parsed, NodeGetSubnode(parsed, parsed_root, u"Common", kXmlFind), &common_back,
                            kCommonSettingsTable, kAllGroups),
            1);
  EXPECT_EQ(SettingsFromXml(parsed, NodeGetSubnode(parsed, parsed_root, u"Kernel", kXmlFind), &kernel_back,
                            kKernelSettingsTable, kAllGroups),
            1);
  EXPECT_EQ(DiffRecords(&common_back, &common, kCommonSettingsTable), "");
  EXPECT_EQ(DiffRecords(&kernel_back, &kernel, kKernelSettingsTable), "");
  XmlDocFree(parsed);
}

TEST_F(CommonSettingsTest, MissingOrMistypedValuesKeepTheirDefaults) {
  MakeProductKey();
  {
    Key common;
    OpenOrCreate(kCommonSettingsKey, &common);
    // Wrong types in both directions: a text where a number belongs, then a number where a text
    // belongs. Neither is converted; the "0" here must not switch GraphicMode off.
    ASSERT_EQ(WriteRegistryString(common, u"GraphicMode", u"0"), 1);
    ASSERT_EQ(WriteRegistryDword(common, u"QuarantineDirectory", 5), 1);
    // One character too long: the field holds 64 characters including the terminator. The value is
    // rejected as a whole and not cut, so the field stays empty.
    ASSERT_EQ(WriteRegistryString(common, u"SMTP_Username", std::u16string(64, u'x').c_str()), 1);
    ASSERT_EQ(WriteRegistryDword(common, u"SilentMode", 1), 1);
    Key kernel;
    OpenOrCreate(kKernelSettingsKey, &kernel);
    // Binary data is no substitute for a text either, even though two bytes would easily fit in
    // the field.
    ASSERT_EQ(WriteRegistryBinary(kernel, u"SampleExclude", "ab", 2), 1);
    ASSERT_EQ(WriteRegistryString(kernel, u"HubClientPort", u"80"), 1);
    // This row and the next share one group in the table and are both stored correctly. A load
    // limited to the scanner group therefore returns 1 at the end, although the full load returns
    // 0.
    ASSERT_EQ(WriteRegistryDword(kernel, u"ScannerCnt", 3), 1);
    ASSERT_EQ(WriteRegistryDword(kernel, u"ShowSystemTasks", 1), 1);
  }
  CommonSettings common;
  // One missing or mistyped row is enough for 0, but the load does not stop there: SilentMode,
  // which comes later in the table than the bad SMTP_Username, is still read.
  EXPECT_EQ(LoadCommonSettings(&common, 1), 0);
  EXPECT_EQ(common.GraphicMode, 1u);
  EXPECT_EQ(std::u16string(common.QuarantineDirectory), u"c:\\Program Files\\Trelane\\infected");
  EXPECT_EQ(common.SMTP_Username[0], 0);
  EXPECT_EQ(common.Winpopup_Timeout, 60u) << "missing";
  EXPECT_EQ(common.SilentMode, 1u) << "the others are still read";

  KernelSettings kernel;
  EXPECT_EQ(LoadKernelSettings(&kernel, kAllGroups, 1), 0);
  EXPECT_EQ(std::u16string(kernel.SampleExclude), u"*.doc|*.rtf|*.xl?|*.dbf|*.mdb|*.sxw|*.sxc");
  EXPECT_EQ(kernel.HubClientPort, 2222u);
  EXPECT_EQ(kernel.ScannerCnt, 3u);
  // Only the rows of the mask are loaded.
  EXPECT_EQ(LoadKernelSettings(&kernel, kKernelGroupScanners, 1), 1);
}

TEST_F(CommonSettingsTest, SaveWritesTheMaskedGroupsAndTheLockApart) {
  MakeProductKey();
  CommonSettings common = FilledCommon();
  ASSERT_EQ(SaveCommonSettings(&common, kCommonGroupLock | kCommonGroupNotify | kCommonGroupInterface), 1);
  // The expected names are taken from the table by group. The lock group is left out although it
  // is in the mask, because its two fields go to PackageID; CfgTimeStamp and the installation rows
  // are absent because their groups were not asked for.
  std::set<std::u16string> expected;
  for (const SettingsTableEntry* e = kCommonSettingsTable; e->type != SETTING_END; ++e)
    if (e->groups & (kCommonGroupNotify | kCommonGroupInterface)) expected.insert(e->name);
  EXPECT_EQ(ValueNames(kCommonSettingsKey), expected);
  EXPECT_EQ(ValueNames(kProductInfoKey), std::set<std::u16string>{u"PackageID"});

  KernelSettings kernel = FilledKernel();
  // The key did not exist before this save, so the names found below are exactly the rows of the
  // hub group.
  ASSERT_EQ(SaveKernelSettings(&kernel, kKernelGroupHub), 1);
  EXPECT_EQ(ValueNames(kKernelSettingsKey),
            (std::set<std::u16string>{u"HubClientEnabled", u"HubClientInterval", u"HubClientServer",
                                      u"HubClientPort"}));
}

// A locked state is stored as 0x4C4B in the upper half and the low 16 bits of the password in the
// lower half: 0xABCDFFFF becomes 0x4C4BFFFF. When the lock is off, the password is ignored and the
// marker alone is written.
TEST_F(CommonSettingsTest, LockIsStoredInPackageId) {
  MakeProductKey();
  struct Case {
    DWORD lock_settings;
    DWORD lock_password;
    DWORD stored;
  } cases[] = {
      {1, 0x1234, 0x4C4B1234},
      {1, 0x0000, 0x4C4B0000},
      {1, 0xABCDFFFF, 0x4C4BFFFF},  // only the low half is the check
      {0, 0x1234, UNLOCKED_MARKER},
      {0, kNoLockPassword, UNLOCKED_MARKER},
  };
  for (const auto& c : cases) {
    CommonSettings s;
    CommonSettingsDefaults(&s);
    s.LockSettings = c.lock_settings;
    s.LockPassword = c.lock_password;
    // Only the lock group is saved, so the other fields of the record cannot influence the result.
    ASSERT_EQ(SaveCommonSettings(&s, kCommonGroupLock), 1);
    Key info;
    ASSERT_EQ(win::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductInfoKey, 0, win::KEY_READ, info.out()),
              ERROR_SUCCESS);
    DWORD stored = 0;
    ASSERT_EQ(ReadRegistryDword(info, u"PackageID", &stored), 1);
    EXPECT_EQ(stored, c.stored);
    // The lock fields must not appear among the ordinary values, where a later load would not look
    // at them anyway.
    EXPECT_EQ(ValueNames(kCommonSettingsKey).count(u"LockSettings"), 0u);
    EXPECT_EQ(ValueNames(kCommonSettingsKey).count(u"LockPassword"), 0u);
  }
}

TEST_F(CommonSettingsTest, LockIsReadFromPackageId) {
  MakeProductKey();
  // These values contradict the cases below on purpose: if they were read, the rows that expect no
  // lock would come out locked with password 7.
  Key common;
  OpenOrCreate(kCommonSettingsKey, &common);
  // Values under Common never count for the lock.
  ASSERT_EQ(WriteRegistryDword(common, u"LockSettings", 1), 1);
  ASSERT_EQ(WriteRegistryDword(common, u"LockPassword", 7), 1);
  // Only the exact marker or a missing value means unlocked. Any other number locks, even 0, which
  // gives a lock with password 0. 0xFFFFFFFF gives password 0xFFFF, which is not the same as
  // kNoLockPassword.
  struct Case {
    bool present;
    DWORD stored;
    DWORD lock_settings;
    DWORD lock_password;
  } cases[] = {
      {false, 0, 0, kNoLockPassword},
      {true, UNLOCKED_MARKER, 0, kNoLockPassword},
      {true, 0x4C4B1234, 1, 0x1234},
      {true, 0x00005678, 1, 0x5678},  // the high half is not examined
      {true, 0xFFFFFFFF, 1, 0xFFFF},
      {true, 0, 1, 0},
  };
  for (const auto& c : cases) {
    Key info;
    OpenOrCreate(kProductInfoKey, &info);
    // Removes what the previous case stored, so that the case without a value really has none. The
    // result is not checked because there may be nothing to delete.
    win::RegDeleteValueW(info, u"PackageID");
    if (c.present) {
      ASSERT_EQ(WriteRegistryDword(info, u"PackageID", c.stored), 1);
    }
    CommonSettings s;
    EXPECT_EQ(LoadCommonSettings(&s, 1), 0) << "the other values are missing";
    EXPECT_EQ(s.LockSettings, c.lock_settings) << std::hex << c.stored;
    EXPECT_EQ(s.LockPassword, c.lock_password) << std::hex << c.stored;
  }
  // Without the defaults, a missing PackageID leaves the lock as it was.
  Key info;
  OpenOrCreate(kProductInfoKey, &info);
  win::RegDeleteValueW(info, u"PackageID");
  CommonSettings s;
  CommonSettingsDefaults(&s);
  // Both values differ from the defaults, so a load that applied the defaults in spite of the 0
  // would be noticed.
  s.LockSettings = 1;
  s.LockPassword = 0x4242;
  LoadCommonSettings(&s, 0);
  EXPECT_EQ(s.LockSettings, 1u);
  EXPECT_EQ(s.LockPassword, 0x4242u);
}

TEST_F(CommonSettingsTest, LockIsReadEvenWhenCommonIsMissing) {
  Key info;
  OpenOrCreate(kProductInfoKey, &info);
  ASSERT_EQ(WriteRegistryDword(info, u"PackageID", 0x4C4B2222), 1);
  ASSERT_FALSE(Exists(kCommonSettingsKey));
  CommonSettings s;
  // The load returns 0 because the other values could not be read, yet the lock fields are filled
  // in. A caller that drops the record on 0 would lose a lock that is in force.
  EXPECT_EQ(LoadCommonSettings(&s, 1), 0);
  EXPECT_EQ(s.LockSettings, 1u);
  EXPECT_EQ(s.LockPassword, 0x2222u);
}

// Every write fails in this process: no file may grow past one byte.
ORVEX_TEST_CHILD(save_lock_with_full_disk) {
  // This has to come before the limit is set, while files can still be written. The exit codes
  // from 10 to 14 tell which step failed.
  if (!ProductKeyExists()) return 10;  // opens the hive first
  // By default this signal ends the process when a file would grow past the limit. Once it is
  // ignored, the write returns an error that the save can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  // Read first so that only the soft limit changes and the hard limit is passed back as it was.
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
  limit.rlim_cur = 1;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 12;
  CommonSettings s;
  CommonSettingsDefaults(&s);
  s.LockSettings = 1;
  s.LockPassword = 0x1111;
  // With an empty mask there is nothing to write, so 1 shows that opening the key still works. The
  // 0 expected from the next call can then come only from the failed lock write.
  if (SaveCommonSettings(&s, 0) != 1) return 13;  // "Common" still opens
  return SaveCommonSettings(&s, kCommonGroupLock) == 0 ? 0 : 14;
}

TEST_F(CommonSettingsTest, FailedLockWriteIsReported) {
  MakeProductKey();
  {
    // Both keys are created here because the child can no longer write and could not create them.
    // The block ends the life of the key objects before the child starts.
    Key common;
    OpenOrCreate(kCommonSettingsKey, &common);
    Key info;
    OpenOrCreate(kProductInfoKey, &info);
  }
  EXPECT_EQ(orvex::testing::RunChild("save_lock_with_full_disk"), 0);
  CommonSettings s;
  LoadCommonSettings(&s, 1);
  // Loaded in the parent, without the limit. PackageID is still missing, so the defaults give an
  // unlocked record.
  EXPECT_EQ(s.LockSettings, 0u) << "nothing was stored";
}

// The answer comes in three steps. A CorporateInstallation of 0 or 1 decides at once. If it is 2
// or missing, an enabled hub client means managed. Otherwise the selected update server decides: a
// share, a local path or an ftp address counts as managed, while AUTOSELECT and http addresses, in
// either case, and an empty or missing server do not.
TEST_F(CommonSettingsTest, ManagedInstallation) {
  struct Case {
    int corporate;      // -1: missing
    DWORD hub;
    const char16_t* server;  // null: no update profile at all
    int managed;
  } cases[] = {
      {0, 1, u"\\\\server\\share", 0},
      {1, 0, u"AUTOSELECT", 1},
      {2, 1, nullptr, 1},
      {-1, 1, nullptr, 1},
      {-1, 0, nullptr, 0},
      {-1, 0, u"\\\\server\\share\\update", 1},
      {-1, 0, u"D:\\updates", 1},
      {-1, 0, u"ftp://mirror.example.org", 1},
      {-1, 0, u"AUTOSELECT", 0},
      {-1, 0, u"autoselect", 0},
      {-1, 0, u"http://mirror.example.org", 0},
      {-1, 0, u"HTTP://MIRROR.EXAMPLE.ORG", 0},
      {-1, 0, u"", 0},
  };
  MakeProductKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server ? win::Utf8FromWide(c.server) : "no profile");
    // Removes the update profile of the previous case, since the cases with a null server need to
    // run without any profile.
    DeleteRegistryTree(HKEY_LOCAL_MACHINE, u"Software\\Trelane\\Orx\\CurrentVersion\\Modules");
    Key common, kernel;
    OpenOrCreate(kCommonSettingsKey, &common);
    OpenOrCreate(kKernelSettingsKey, &kernel);
    // A case with -1 needs the value to be absent, so the one left by an earlier case has to go
    // first.
    win::RegDeleteValueW(common, u"CorporateInstallation");
    if (c.corporate >= 0) {
      ASSERT_EQ(WriteRegistryDword(common, u"CorporateInstallation", c.corporate), 1);
    }
    ASSERT_EQ(WriteRegistryDword(kernel, u"HubClientEnabled", c.hub), 1);
    if (c.server) {
      Key settings;
      *settings.out() = ProfileOpen(u"Update", u"", 1, u"Settings", 0);
      // Checked before use because the handle is assigned directly, without a status code that
      // could be tested.
      ASSERT_NE(settings, 0u);
      ASSERT_EQ(WriteRegistryString(settings, u"SelectedServer", c.server), 1);
    }
    EXPECT_EQ(IsManagedInstallation(), c.managed);
  }
  // The question creates no profile.
  DeleteRegistryTree(HKEY_LOCAL_MACHINE, u"Software\\Trelane\\Orx\\CurrentVersion\\Modules");
  {
    Key common;
    OpenOrCreate(kCommonSettingsKey, &common);
    // With this value gone and the hub client off, neither of the first two steps settles the
    // answer and the update profile has to be looked up, which is the step that could create one.
    win::RegDeleteValueW(common, u"CorporateInstallation");
    Key kernel;
    OpenOrCreate(kKernelSettingsKey, &kernel);
    ASSERT_EQ(WriteRegistryDword(kernel, u"HubClientEnabled", 0), 1);
  }
  EXPECT_EQ(IsManagedInstallation(), 0);
  // The profile's own key is checked and not only the answer, because a question that created an
  // empty profile would return 0 as well.
  EXPECT_FALSE(Exists(u"Software\\Trelane\\Orx\\CurrentVersion\\Modules\\Update\\Settings\\Config000"));
}

TEST_F(CommonSettingsTest, ServerInstallation) {
  // Asked before any key exists, so the missing key itself is covered and not just a missing
  // value.
  EXPECT_EQ(IsServerInstallation(), 0) << "missing counts as not decided";
  Key common;
  OpenOrCreate(kCommonSettingsKey, &common);
  struct Case {
    DWORD value;
    int server;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(WriteRegistryDword(common, u"ServerInstallation", c.value), 1);
    EXPECT_EQ(IsServerInstallation(), c.server);
  }
}

}  // namespace
}  // namespace orvex
