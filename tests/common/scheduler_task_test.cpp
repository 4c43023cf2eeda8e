/*
 * Checks how a scheduler task moves between its in-memory record, a numbered registry key and an
 * XML node. Most tests start a record with Named and save it, then look at the result through raw
 * registry calls or SchedulerTaskLoadById. The number that SchedulerTaskSave leaves in RegId ties
 * the steps together, since the key path, loading, enabling and deleting all go by it. A record
 * that carries Params holds a heap buffer, which the tests give up through
 * SchedulerTaskFreeParams.
 */
#include "common/scheduler_task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/codecs.h"
#include "common/message_doc.h"
#include "common/registry_access.h"
#include "common/xml_tree.h"
#include "platform/registry.h"
#include "tests/support/registry_probe.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::Exists;
using orvex::testing::Key;
using orvex::testing::RootedTest;

class SchedulerTaskTest : public RootedTest {};

// The number is written in plain decimal without padding, so 1014 gives kSchedulerKey followed by
// \1014. The digits are ASCII, so widening them one by one is exact.
std::u16string TaskPath(std::uint32_t number) {
  std::u16string path = kSchedulerKey;
  path += u'\\';
  for (char c : std::to_string(number)) path += static_cast<char16_t>(c);
  return path;
}

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A failed
// read is reported and the test goes on.
std::uint32_t Stamp() {
  std::uint32_t value = 0;
  EXPECT_EQ(SchedulerReadTimestamp(&value), 1);
  return value;
}

// The defaults must come first, because they empty Name. The copy takes the terminator too, at two
// bytes per character, and has no bound of its own, so the name has to fit the field.
void Named(SchedulerTask* task, const std::u16string& name) {
  SetTaskDefaults(task);
  std::memcpy(task->Name, name.c_str(), (name.size() + 1) * 2);
}

// Works out the number a first save should give: the CRC-32 of the UTF-16 bytes with the
// terminator, 12 bytes for "Daily", raised to at least kTaskIdStep. It holds only while no other
// task has that number.
std::uint32_t ExpectedNumber(const std::u16string& name) {
  std::uint32_t crc = Crc32Update(name.c_str(), (name.size() + 1) * 2, 0);
  while (crc < kTaskIdStep) crc += kTaskIdStep;
  return crc;
}

TEST_F(SchedulerTaskTest, DefaultsFollowTheTable) {
  SchedulerTask task;
  // The fill pattern makes a field that SetTaskDefaults skips show up as 0x5A5A5A5A instead of
  // passing by chance.
  std::memset(&task, 0x5A, sizeof(task));
  task.Params = nullptr;
  SetTaskDefaults(&task);
  EXPECT_EQ(task.ModuleID, 0u);
  EXPECT_EQ(task.ActionCode, 0u);
  EXPECT_EQ(task.TriggerType, kTaskUnset);
  EXPECT_EQ(task.TriggerSettings, kTaskUnset);
  EXPECT_EQ(task.StartFailSettings, kTaskUnset);
  EXPECT_EQ(task.Params, nullptr);
  EXPECT_EQ(task.ParamsSize, 0u);
  EXPECT_EQ(task.LastExec, kTaskUnset);
  EXPECT_EQ(task.Enabled, 1u);
  EXPECT_EQ(task.RegId, 0u);
  EXPECT_EQ(task.Name[0], 0);
  EXPECT_EQ(task.DeleteThis, 0u);
}

TEST_F(SchedulerTaskTest, SaveStoresEveryStoredFieldAndLoadsItBack) {
  SchedulerTask task;
  Named(&task, u"Проверка дисков");
  task.ModuleID = 0x4F525850;
  task.ActionCode = 7;
  task.TriggerType = 2;
  task.TriggerSettings = 0x00123456;
  task.StartFailSettings = 1;
  task.LastExec = 1700000000;
  task.Enabled = 0;
  // Set to 1, unlike the default 0, so that the 0 seen after loading proves the mark was not kept.
  task.DeleteThis = 1;
  const char params[] = "<ORVEX_COMM/>";
  // sizeof counts the terminator, so 14 bytes are stored for 13 visible characters, and the same
  // 14 must come back.
  task.Params = static_cast<std::uint8_t*>(std::malloc(sizeof(params)));
  std::memcpy(task.Params, params, sizeof(params));
  task.ParamsSize = sizeof(params);
  ASSERT_EQ(SchedulerTaskSave(&task), 1);
  EXPECT_EQ(task.RegId, ExpectedNumber(u"Проверка дисков"));

  const std::u16string path = TaskPath(task.RegId);
  EXPECT_EQ(orvex::testing::ReadText(path, u"Name"), u"Проверка дисков");
  Key key;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, path.c_str(), 0, win::KEY_READ, key.out()),
            0);
  // Only group 1 and Params are stored.
  win::DWORD value = 0;
  // A result of 0 means there is no such value to read. The number is kept only as the name of the
  // key.
  EXPECT_EQ(ReadRegistryDword(key, u"RegId", &value), 0);
  EXPECT_EQ(ReadRegistryDword(key, u"DeleteThis", &value), 0);
  const struct {
    const char16_t* name;
    win::DWORD value;
  } stored[] = {{u"ModuleID", 0x4F525850}, {u"ActionCode", 7},      {u"TriggerType", 2},
                {u"TriggerSettings", 0x00123456}, {u"StartFailSettings", 1},
                {u"LastExec", 1700000000},        {u"Enabled", 0}};
  for (const auto& row : stored) {
    // The message shows the first four characters of the value name, enough to find the row, so a
    // name added here needs at least four.
    ASSERT_EQ(ReadRegistryDword(key, row.name, &value), 1) << std::string(row.name, row.name + 4);
    EXPECT_EQ(value, row.value);
  }
  key.reset();

  SchedulerTask loaded;
  ASSERT_EQ(SchedulerTaskLoadById(task.RegId, &loaded), 1);
  // RegId has no stored value, so it has to come from the number the loader was given.
  EXPECT_EQ(loaded.RegId, task.RegId);
  EXPECT_EQ(loaded.ModuleID, task.ModuleID);
  EXPECT_EQ(loaded.ActionCode, 7u);
  EXPECT_EQ(loaded.TriggerType, 2u);
  EXPECT_EQ(loaded.TriggerSettings, 0x00123456u);
  EXPECT_EQ(loaded.StartFailSettings, 1u);
  EXPECT_EQ(loaded.LastExec, 1700000000u);
  EXPECT_EQ(loaded.Enabled, 0u);
  EXPECT_EQ(loaded.DeleteThis, 0u);
  EXPECT_EQ(std::u16string(loaded.Name), u"Проверка дисков");
  ASSERT_EQ(loaded.ParamsSize, sizeof(params));
  EXPECT_EQ(std::memcmp(loaded.Params, params, sizeof(params)), 0);
  // The two records hold separate Params buffers, so both have to be released.
  SchedulerTaskFreeParams(&loaded);
  SchedulerTaskFreeParams(&task);
}

// Equal names have equal CRCs. The first save takes that number, and the second finds it in use
// and moves on by one step.
TEST_F(SchedulerTaskTest, SameNameGivesNumbersOneStepApart) {
  SchedulerTask first, second;
  Named(&first, u"Daily");
  Named(&second, u"Daily");
  ASSERT_EQ(SchedulerTaskSave(&first), 1);
  ASSERT_EQ(SchedulerTaskSave(&second), 1);
  EXPECT_EQ(first.RegId, ExpectedNumber(u"Daily"));
  EXPECT_EQ(second.RegId, first.RegId + kTaskIdStep);
  // A stored task keeps its number.
  second.ActionCode = 3;
  // RegId is already set here, so saving again writes to the same key. Treating it as a new task
  // would give a number two steps above the first.
  ASSERT_EQ(SchedulerTaskSave(&second), 1);
  EXPECT_EQ(second.RegId, first.RegId + kTaskIdStep);
}

TEST_F(SchedulerTaskTest, ANameWhoseCrcIsBelowTheStepIsRaisedByIt) {
  // Its last two characters are chosen so that the CRC-32 of the name with
  // its terminator is 5.
  const std::u16string name = u"Задача 191394 1~";
  // Guards the literal above: if the name is edited, this fails before the number check can
  // mislead.
  ASSERT_EQ(Crc32Update(name.c_str(), (name.size() + 1) * 2, 0), 5u);
  SchedulerTask task;
  Named(&task, name);
  ASSERT_EQ(SchedulerTaskSave(&task), 1);
  // 5 is below the step, so the step is added once: 5 + 1009 = 1014.
  EXPECT_EQ(task.RegId, 1014u);
}

// Tries three states of the stored value: empty, deleted, and text instead of binary. Each still
// loads with result 1, a null pointer and size 0, so missing parameters are not an error.
TEST_F(SchedulerTaskTest, LoadWithoutParamsValueHasNoBuffer) {
  SchedulerTask task;
  Named(&task, u"bare");
  ASSERT_EQ(SchedulerTaskSave(&task), 1);  // Params stored empty
  SchedulerTask loaded;
  ASSERT_EQ(SchedulerTaskLoadById(task.RegId, &loaded), 1);
  EXPECT_EQ(loaded.Params, nullptr);
  EXPECT_EQ(loaded.ParamsSize, 0u);
  {
    // The inner scope closes the key before the task is loaded again.
    Key key;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, TaskPath(task.RegId).c_str(), key.out(),
                              win::KEY_ALL_ACCESS),
              0);
    ASSERT_EQ(win::RegDeleteValueW(key, u"Params"), 0);
  }
  // The same record can be filled again without a release, because the load before it left Params
  // null.
  ASSERT_EQ(SchedulerTaskLoadById(task.RegId, &loaded), 1);
  EXPECT_EQ(loaded.Params, nullptr);
  EXPECT_EQ(loaded.ParamsSize, 0u);
  // A value of the wrong type is not taken either.
  orvex::testing::WriteText(TaskPath(task.RegId), u"Params", u"text");
  ASSERT_EQ(SchedulerTaskLoadById(task.RegId, &loaded), 1);
  EXPECT_EQ(loaded.Params, nullptr);
  EXPECT_EQ(SchedulerTaskLoadById(12345, &loaded), 0);
}

// Enabling does not check that the task exists. It creates the key, which then holds a single
// value and none of a task's other fields.
TEST_F(SchedulerTaskTest, SetEnabledOnMissingNumberMakesKeyWithOnlyEnabled) {
  ASSERT_EQ(SchedulerTaskSetEnabled(4242, 0), 1);
  Key key;
  ASSERT_EQ(win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, TaskPath(4242).c_str(), 0, win::KEY_READ,
                               key.out()),
            0);
  // Starts at 99 so that a query that writes nothing cannot pass as a count of 1.
  win::DWORD values = 99;
  ASSERT_EQ(win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                  nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(values, 1u);
  win::DWORD enabled = 1;
  EXPECT_EQ(ReadRegistryDword(key, u"Enabled", &enabled), 1);
  EXPECT_EQ(enabled, 0u);
}

// Each step reads the timestamp just before the change. Nothing waits between the calls, so the
// value has to differ even for changes in quick succession; only inequality is checked, not order.
TEST_F(SchedulerTaskTest, EverySaveEnableDeleteAndRunChangesTimestamp) {
  SchedulerTask task;
  Named(&task, u"stamp");
  ASSERT_EQ(SchedulerTaskSave(&task), 1);
  std::uint32_t last = Stamp();
  ASSERT_EQ(SchedulerTaskSave(&task), 1);
  EXPECT_NE(Stamp(), last);
  last = Stamp();
  ASSERT_EQ(SchedulerTaskSetEnabled(task.RegId, 0), 1);
  EXPECT_NE(Stamp(), last);
  last = Stamp();
  // Takes the record rather than the number, because it updates LastExec in memory as well.
  ASSERT_EQ(SchedulerTaskSetLastExec(&task, 1234), 1);
  EXPECT_NE(Stamp(), last);
  EXPECT_EQ(task.LastExec, 1234u);
  last = Stamp();
  ASSERT_EQ(SchedulerTaskDelete(task.RegId), 1);
  EXPECT_NE(Stamp(), last);
  EXPECT_FALSE(Exists(TaskPath(task.RegId)));
  EXPECT_EQ(SchedulerTaskDelete(task.RegId), 0);
}

TEST_F(SchedulerTaskTest, ToXmlWritesValuesAndCopiesTaskDocument) {
  SchedulerTask task;
  Named(&task, u"xml");
  task.ModuleID = 0x4F525850;
  XmlNode* data = nullptr;
  XmlDoc* params = TaskDocCreate(0x4F525850, 0, u"scan", &data);
  ASSERT_NE(params, nullptr);
  ASSERT_EQ(NodeWrite(params, data, u"PROFILE", NODE_STRING, u"Мой профиль", 0), 1);
  std::uint32_t size = 0;
  // Without a buffer the call returns 2 and reports the size needed. The second call fills a
  // buffer of that size and returns 0.
  ASSERT_EQ(XmlDocWrite(params, nullptr, nullptr, &size), 2);
  ASSERT_GT(size, 1u);
  task.Params = static_cast<std::uint8_t*>(std::malloc(size));
  ASSERT_EQ(XmlDocWrite(params, nullptr, reinterpret_cast<char*>(task.Params), &size), 0);
  task.ParamsSize = size - 1;
  // The source document is gone before the export, so the copy found later can only come from the
  // bytes in Params.
  XmlDocFree(params);

  XmlDoc* doc = XmlDocCreate();
  XmlNode* root = XmlDocCreateRoot(doc, u"TASK");
  ASSERT_EQ(SchedulerTaskToXml(&task, doc, root), 1);
  std::uint32_t module = 0;
  ASSERT_EQ(NodeGetDword(doc, root, u"ModuleID", &module), 1);
  EXPECT_EQ(module, 0x4F525850u);
  std::uint32_t mark = 1;
  // DeleteThis appears here although a save leaves it out of the registry. Starting mark at 1
  // shows that the 0 was really read.
  ASSERT_EQ(NodeGetDword(doc, root, u"DeleteThis", &mark), 1);  // every group
  EXPECT_EQ(mark, 0u);
  // The parameters are copied with their own root, so SCHEDULED_TASK sits as a whole below PARAMS.
  XmlNode* copied = XmlPathFind(doc, root, u"PARAMS\\SCHEDULED_TASK\\DATA", kXmlFind);
  ASSERT_NE(copied, nullptr);
  char16_t profile[64] = {};
  std::uint32_t capacity = 64;
  ASSERT_EQ(NodeGetString(doc, copied, u"PROFILE", profile, &capacity), 1);
  EXPECT_EQ(std::u16string(profile), u"Мой профиль");
  XmlDocFree(doc);

  // Params that are no task document add nothing but are no failure.
  SchedulerTaskFreeParams(&task);
  task.Params = static_cast<std::uint8_t*>(std::malloc(3));
  std::memcpy(task.Params, "xyz", 3);
  task.ParamsSize = 3;
  doc = XmlDocCreate();
  root = XmlDocCreateRoot(doc, u"TASK");
  EXPECT_EQ(SchedulerTaskToXml(&task, doc, root), 1);
  EXPECT_EQ(XmlPathFind(doc, root, u"PARAMS", kXmlFind), nullptr);
  XmlDocFree(doc);
  SchedulerTaskFreeParams(&task);
}

}  // namespace
}  // namespace orvex
