/*
 * Runs table-driven checks of how scan result records become readable Russian texts, from the bare
 * template filler up to whole container chains. Data passes through two helpers: Fill wraps
 * FillTemplate with a marked buffer, and Format turns a vector of Items into ResultItem records,
 * calls FormatResultItem, and copies the five output buffers and the status into a Texts value.
 * The result tests share one text table, which the ResultMessages fixture loads before a test body
 * and frees after it; the filler and template id tests run without it. The formatter takes no
 * table argument, so the load has to come before a call to it.
 */
#include "common/result_messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/resource_chain.h"
#include "common/string_blocks.h"

// The texts come from the string table embedded in this test program, read
// through the resource chain (module 0: the running program).

namespace orvex {
namespace {

// Buffers are filled with this value past the capacity told to the callee. If a unit there no
// longer reads back as the guard, the callee wrote beyond its limit.
constexpr char16_t kGuard = 0xBEEF;

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// ---- FillTemplate --------------------------------------------------------------

std::u16string Fill(const char16_t* text, const char16_t* tags,
                    std::vector<const char16_t*> values, int* result = nullptr) {
  // The buffer starts as "#", so a call that refuses its input and leaves the destination alone
  // can be told from one that writes an empty string.
  char16_t out[2048];
  out[0] = u'#';
  out[1] = 0;
  int n = FillTemplate(out, 2048, text, tags, values.data(), static_cast<int>(values.size()));
  if (result) *result = n;
  return out;
}

// A section such as "<B, %s>" is printed with its value or dropped whole, the literal characters
// included. With tags "<B><A>" and values "b", "a", the template "<A%s><B, %s>" gives "a, b"; with
// an empty first value the comma goes too and "a" is left.
TEST(FillTemplate, DropsEmptySectionsAndPlacesValuesByTag) {
  struct Case {
    const char16_t* text;
    const char16_t* tags;
    // Values pair with the tags by position in the tag list, not by the order of sections in the
    // template. A null entry counts as an empty value.
    std::vector<const char16_t*> values;
    const char16_t* expected;
  } cases[] = {
      {u"unknown code <CODE%s>", u"<CODE>", {u"X1"}, u"unknown code X1"},
      {u"unknown code <CODE%s>", u"<CODE>", {u""}, u"unknown code "},
      {u"unknown code <CODE%s>", u"<CODE>", {nullptr}, u"unknown code "},
      {u"<A%s><B, %s>", u"<B><A>", {u"b", u"a"}, u"a, b"},
      {u"<A%s><B, %s>", u"<B><A>", {u"", u"a"}, u"a"},
      {u"ошибка <ACTION%s><ADDSTRING (%s)>", u"<ACTION><ADDSTRING>", {u"лечение", u""},
       u"ошибка лечение"},
      {u"ошибка <ACTION%s><ADDSTRING (%s)>", u"<ACTION><ADDSTRING>",
       {u"лечение", u"доступ запрещен"}, u"ошибка лечение (доступ запрещен)"},
      // A section without "%s" keeps its text whatever the value.
      {u"a<B plain> c", u"<B>", {u""}, u"a plain c"},
      // Tags the template lacks are passed over.
      {u"<A%s>", u"<Z><A>", {u"z", u"a"}, u"a"},
      // A stray "%s" (the section mark without its bracket) reads as nothing,
      // and is never a printf format.
      {u"MBR OBJECT%s> - OK.", u"<OBJECT><VIRUS>", {u"0", u"v"}, u"MBR OBJECT> - OK."},
      {u"%s %d %n <A%s>", u"<A>", {u"a"}, u" %d %n a"},
      {u"100%% <A%s>", u"<A>", {u"a"}, u"100% a"},
      // Values are never expanded again.
      {u"<A%s><B%s>", u"<A><B>", {u"<B%s>", u"%s"}, u"<B%s>%s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.text));
    int n = 0;
    std::u16string got = Fill(c.text, c.tags, c.values, &n);
    EXPECT_EQ(got, c.expected);
    // On success the return value is the number of characters written, without the terminator.
    EXPECT_EQ(n, static_cast<int>(got.size()));
  }
  // A null tag list copies the template unchanged.
  EXPECT_EQ(Fill(u"x <A%s>", nullptr, {}), u"x <A%s>");
  // FormatTemplate passes its values in order.
  char16_t out[64];
  // The tag list names Y first, so Y takes "y" and X takes "x", while the template decides that X
  // is printed first. The result "x-y" has the 3 characters returned.
  EXPECT_EQ(FormatTemplate(out, 64, u"<X%s>-<Y%s>", u"<Y><X>", u"y", u"x"), 3);
  EXPECT_EQ(std::u16string(out), u"x-y");
}

// Pins down the input limits from both sides: the largest accepted size and the first refused one.
// A refused call returns -1 and must not touch the destination, which Fill's "#" marker makes
// visible.
TEST(FillTemplate, MalformedCallsFailAndLeaveTheDestination) {
  // A template of 1000 characters is one too long; the 999 below is the longest accepted. Both
  // would fit the 2048-unit output, so the refusal comes from the template length and not from the
  // buffer.
  std::u16string long_text(1000, u'a');
  std::u16string max_text(999, u'a');
  std::u16string tags20, tags21;
  // Twenty tags are accepted and the twenty-first is refused. The tags here are duplicates, and
  // one value is passed for them; the call still succeeds on the text "x", which has no section to
  // fill.
  for (int i = 0; i < 20; ++i) tags20 += u"<T>";
  tags21 = tags20 + u"<T>";
  // The length limit of a tag counts its brackets: 97 letters plus "<" and ">" make 99, which
  // passes. One more letter makes 100, which fails.
  std::u16string tag99 = u"<" + std::u16string(97, u'T') + u">";
  std::u16string tag100 = u"<" + std::u16string(98, u'T') + u">";
  struct Case {
    std::u16string text;
    std::u16string tags;
    int expected;
  } cases[] = {
      {long_text, u"<A>", -1},
      {max_text, u"<A>", 999},
      {u"x", tags21, -1},
      {u"x", tags20, 1},
      {u"x", u"A>", -1},
      {u"x", u"<A", -1},
      {u"x", u"<>", -1},
      {u"x", u"<A>B", -1},
      {u"x", tag99, 1},
      {u"x", tag100, -1},
      {u"x <A%s", u"<A>", -1},  // section never closed
  };
  for (const auto& c : cases) {
    int n = 0;
    std::u16string got = Fill(c.text.c_str(), c.tags.c_str(), {u"v"}, &n);
    EXPECT_EQ(n, c.expected) << Narrow(c.tags);
    // The marker must survive a refused call. This also covers the unclosed section, where the
    // literal "x " in front of the fault must not have been written to the destination.
    if (c.expected < 0) EXPECT_EQ(got, u"#");
  }
  // The template length limit also holds when there is no tag list and the text would just be
  // copied.
  EXPECT_EQ(Fill(long_text.c_str(), nullptr, {}, nullptr), u"#");
  char16_t out[4] = {u'#', 0};
  // A zero capacity leaves no room even for the terminator, so it is an error and not a cut to
  // nothing. A null destination is refused in the same way.
  EXPECT_EQ(FillTemplate(out, 0, u"x", nullptr, nullptr, 0), -1);
  EXPECT_EQ(FillTemplate(nullptr, 4, u"x", nullptr, nullptr, 0), -1);
}

// Running out of room is not a failure, unlike the malformed calls above: the text is cut and the
// shorter length returned. The vector has 8 guard units behind the 5 that the call is told about.
TEST(FillTemplate, CutsAtTheCapacity) {
  std::vector<char16_t> out(5 + 8, kGuard);
  const char16_t* values[] = {u"0123456789"};
  // The capacity includes the terminator, so 5 units hold "0123" and the end mark, and the call
  // returns 4.
  EXPECT_EQ(FillTemplate(out.data(), 5, u"<A%s>", u"<A>", values, 1), 4);
  EXPECT_EQ(std::u16string(out.data()), u"0123");
  for (std::size_t i = 5; i < out.size(); ++i) EXPECT_EQ(out[i], kGuard);
}

// ---- Result texts ----------------------------------------------------------------

class ResultMessages : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so the tests can use table_
  // without checking it again.
  void SetUp() override { table_ = InitResultTexts(); ASSERT_NE(table_, nullptr); }
  // GoogleTest runs this even when the body has freed the table itself, as NothingWithoutATable
  // does, so FreeResultTexts has to accept a second call.
  void TearDown() override { FreeResultTexts(); }
  // Borrowed pointer: the fixture releases the table through FreeResultTexts and not through this
  // member.
  ResultTextTable* table_ = nullptr;
};

// Compares the loaded table slot by slot, so a moved or changed string table entry is reported
// with its slot number. The other tests rest on these texts.
TEST_F(ResultMessages, TableHoldsTheTextsOfTheStringTable) {
  // The array holds two parallel sets of 30: slots 0 to 29 serve lines and rows, 30 to 59 serve
  // sentences, with the same meaning at the same offset. For example, slot 21 is "вылечен" and
  // slot 51 "Вирус был удалён.". A new text must keep both halves aligned.
  const char16_t* expected[60] = {
      u"<VIRUSNAME%s> <VIRUSTYPE%s>", u"модифицированный <VIRUSNAME%s> <VIRUSTYPE%s>",
      u"вероятно модифицированный <VIRUSNAME%s> <VIRUSTYPE%s><HEURNAME%s>",
      u"вероятно неизвестный <HEURNAME%s> <VIRUSTYPE%s>", u"всё OK",
      u"- OK (внутреннее сканирование не выполнено)", u"вирус", u"троян", u"шуточный объект",
      u"тестовый файл", u"червь", u"приложение", u" »", u"", u"", u"", u"массовое заражение", u"",
      u"лечении", u"удалении", u"переименовании", u"вылечен", u"удалён",
      u"переименован в <NEWFILENAME%s>", u"вылечен удалением", u"(после следующей перезагрузки)",
      u"изолирован", u"содержал инфицированные файлы", u"- часть переименованного объекта",
      u"был частью удалённого объекта",
      // sentences
      u"<VIRUSTYPE%s> <VIRUSNAME%s>", u"модифицированный <VIRUSNAME%s> <VIRUSTYPE%s>",
      u"вероятно модифицированный <VIRUSNAME%s> <VIRUSTYPE%s><HEURNAME%s>",
      u"вероятно неизвестный <HEURNAME%s> <VIRUSTYPE%s>", u"",
      u"Внутреннее сканирование архива не выполнено.", u"вирус", u"троян", u"шуточный объект",
      u"тестовый файл", u"червь", u"приложение", u" »", u"", u"", u"", u"массовое заражение", u"",
      u"лечении", u"удалении", u"переименовании", u"Вирус был удалён.", u"Файл был удалён.",
      u"Файл был переименован в <NEWFILENAME%s>.", u"Файл был вылечен удалением.",
      u"Действие будет завершено после следующей перезагрузки.", u"Объект был изолирован.",
      u"Объект содержал инфицированные файлы.", u"Файл - часть переименованного объекта.",
      u"Файл был частью удалённого объекта."};
  for (int slot = 0; slot < 60; ++slot) {
    // Stops before a null slot reaches the std::u16string constructor below, which must not be
    // given a null pointer. An unused slot is expected to hold an empty string instead.
    ASSERT_NE(table_->texts[slot], nullptr);
    EXPECT_EQ(std::u16string(table_->texts[slot]), expected[slot]) << "slot " << slot;
  }
  char16_t out[256];
  // Looks a template up by its resource id and fills it in one step. As in FillTemplate, the
  // return value is the length of the text: the sentence below has 27 characters.
  EXPECT_EQ(FormatResourceTemplate(out, 256, 3700, u"<APPNAME>", u"ORVEX"), 27);
  EXPECT_EQ(std::u16string(out), u"ORVEX может очистить вирус.");
}

// One item chain and its five texts.
struct Item {
  // The strings are owned here because ResultItem holds bare pointers; an Item must outlive the
  // call that formats it.
  std::u16string object;
  std::u16string infection;
  std::u16string status;
  // Index of the enclosing container in the same vector, or -1 for an outermost object.
  int parent = -1;
};

// Owned copies of the five output buffers, so a test can compare them after Format has released
// the buffers.
struct Texts {
  std::u16string type, object, infection, action, error;
  // The return value of FormatResultItem. In the tables below, 1001 comes with a clean object,
  // 1006 with one whose inner scan was not done, 1002 with an infected one without a recognised
  // action, 1003 with a completed action, 1004 with a failed one and 1005 with a scan error. 0
  // means that nothing was formatted.
  int status = 0;
};

// Supplies texts for the action codes that carry a digit in place of a letter, such as "A1". The
// slots point at string literals, so the returned copy stays valid.
ActionTextBlock TestBlock() {
  // Starting from a copy of the empty block gives the slots not set below a defined content.
  ActionTextBlock block = *EmptyActionTexts();
  block.slots[0] = u"ORVEX";
  block.slots[80] = u"ORVEX";
  // Slots 20, 19 and 18 hold three wordings of the same method. Code "A1" prints slot 20, the
  // failure "C1" puts slot 19 after "ошибка", and "G1" takes slot 18.
  block.slots[20] = u"method 1 done";
  block.slots[19] = u"method 1";
  block.slots[18] = u"method 1 (b)";
  // Sentences read a second set that lies 80 slots higher: 20 becomes 100, 19 becomes 99 and 0
  // becomes 80.
  block.slots[100] = u"Method 1 was applied.";
  block.slots[99] = u"Method 1";
  // Read by code "A4" in line form. The distance from method 1 is 48 slots, which fits a step of
  // 16 per method: 20 + 3 * 16 = 68.
  block.slots[68] = u"method 4 done";
  return block;
}

// Formats one item of a chain. The whole vector is handed over, since the formatter follows the
// parent indexes to reach the containers around the chosen item.
Texts Format(const std::vector<Item>& items, int index, std::uint32_t form,
             const ActionTextBlock* block = nullptr) {
  // The records point into the strings of items, not into copies. That is sound because items
  // outlives the call, and growing this vector does not move those strings.
  std::vector<ResultItem> array;
  for (const Item& i : items) {
    array.push_back(
        ResultItem{i.object.c_str(), i.infection.c_str(), i.status.c_str(), i.parent, {}});
  }
  // The vectors start zero-filled, so a buffer that the formatter leaves untouched reads back as
  // an empty string instead of garbage.
  std::vector<char16_t> type(64), object(2048), infection(512), action(1024), error(1024);
  ResultTextOut out{{type.data(), 64},
                    {object.data(), 2048},
                    {infection.data(), 512},
                    {action.data(), 1024},
                    {error.data(), 1024}};
  Texts t;
  // The action block may be null; several tests leave it out.
  t.status = FormatResultItem(index, array.data(), static_cast<int>(array.size()), block, form, &out);
  t.type = type.data();
  t.object = object.data();
  t.infection = infection.data();
  t.action = action.data();
  t.error = error.data();
  return t;
}

// A record is a run of "%KEY=value" fields. Inside a quoted value a backslash is doubled, and C++
// escaping doubles it again: four here are two in the record and one in the shown path, as in
// kPath.
const char16_t kFile[] = u"%NAME=\"C:\\\\dir\\\\a.exe\"%ITYPE=FILE";
const char16_t kPath[] = u"C:\\dir\\a.exe";
// Infection records use "@" where object and status records use "%".
const char16_t kEicar[] = u"@INFECT=inf@TYPE=Virus@NAME=Eicar";
// The two word orders come from table slots 0 and 30: lines put the name before the type, and
// sentences put the type before the name.
const std::u16string kEicarLine = u"Eicar вирус";
const std::u16string kEicarSentence = u"вирус Eicar";

// Line form, one infected file: the action codes.
TEST_F(ResultMessages, ActionsOfAnInfectedFileInLines) {
  // The first letter of an action code is the outcome and the second the action; a tail may
  // follow. In "CDEC", C says that the action failed, D is deletion, and EC adds the reason in
  // brackets: "ошибка удаление (доступ запрещен)". A tail that is not understood is shown as it
  // stands, so "ACZY" gives "вылечен - unknown code ZY".
  struct Case {
    const char16_t* status;
    // A form with flags added to it. kFlagFootnotes appends note numbers, [1] for a cure by
    // deletion and [2] for a pending restart, merged as [1,2] when both apply. kFlagReplace keeps
    // the last of several actions instead of joining them with " - ".
    std::uint32_t form;
    const char16_t* action;
    // An unknown action behind a known outcome still counts as a failure: "GX" gives 1004. An
    // unknown outcome such as "ZZ" leaves the status at infected, 1002, although its text is
    // shown. kFlagNoActions also leaves 1002, because the action is not taken into account.
    int result;
  } cases[] = {
      {u"%INFECTED=1%ACTION=AC", kFormLine, u"вылечен", 1003},
      {u"%INFECTED=%ACTION=AD", kFormLine, u"удалён", 1003},
      {u"%INFECTED=%ACTION=AR%NEWNAME=\"C:\\\\dir\\\\a.vir\"", kFormLine,
       u"переименован в C:\\dir\\a.vir", 1003},
      {u"%INFECTED=%ACTION=AR", kFormLine, u"переименован в invalid_filename", 1003},
      {u"%INFECTED=%ACTION=AW", kFormLine, u"вылечен удалением", 1003},
      {u"%INFECTED=%ACTION=AW", kFormLine | kFlagFootnotes, u"вылечен удалением [1]", 1003},
      {u"%INFECTED=%ACTION=ACX", kFormLine, u"вылечен (после следующей перезагрузки)", 1003},
      {u"%INFECTED=%ACTION=ACX", kFormLine | kFlagFootnotes,
       u"вылечен (после следующей перезагрузки) [2]", 1003},
      {u"%INFECTED=%ACTION=ACW", kFormLine, u"вылечен удалением", 1003},
      {u"%INFECTED=%ACTION=ACW", kFormLine | kFlagFootnotes, u"вылечен удалением [1]", 1003},
      {u"%INFECTED=%ACTION=AXC", kFormLine | kFlagFootnotes,
       u"(после следующей перезагрузки) [2]", 1003},
      {u"%INFECTED=%ACTION=AWX", kFormLine | kFlagFootnotes,
       u"вылечен удалением (после следующей перезагрузки) [1,2]", 1003},
      {u"%INFECTED=%ACTION=AQ", kFormLine, u"изолирован", 1003},
      {u"%INFECTED=%ACTION=AK", kFormLine, u"содержал инфицированные файлы", 1003},
      {u"%INFECTED=%ACTION=ADA", kFormLine, u"был частью удалённого объекта", 1003},
      {u"%INFECTED=%ACTION=ARA", kFormLine, u"- часть переименованного объекта", 1003},
      {u"%INFECTED=%ACTION=AQDA", kFormLine, u"изолирован - был частью удалённого объекта", 1003},
      {u"%INFECTED=%ACTION=A1", kFormLine, u"method 1 done", 1003},
      {u"%INFECTED=%ACTION=A4", kFormLine, u"method 4 done", 1003},
      {u"%INFECTED=%ACTION=ACZY", kFormLine, u"вылечен - unknown code ZY", 1003},
      {u"%INFECTED=%ACTION=AQ%ACTION=AD", kFormLine, u"изолирован - удалён", 1003},
      {u"%INFECTED=%ACTION=AQ%ACTION=AD", kFormLine | kFlagReplace, u"удалён", 1003},
      {u"%INFECTED=%ACTION=AC", kFormLine | kFlagNoActions, u"", 1002},
      // Failed actions.
      {u"%INFECTED=%ACTION=DCEB", kFormLine,
       u"ошибка лечение (файл заблокирован) - файл заблокирован", 1004},
      {u"%INFECTED=%ACTION=CC", kFormLine, u"ошибка лечение", 1004},
      {u"%INFECTED=%ACTION=CDEC", kFormLine, u"ошибка удаление (доступ запрещен)", 1004},
      {u"%INFECTED=%ACTION=CREN", kFormLine,
       u"ошибка переименование (изменение не может вступить в силу при перезагрузке)", 1004},
      {u"%INFECTED=%ACTION=CCEO", kFormLine,
       u"ошибка лечение (изменение не может вступить в силу при перезагрузке - пользователь не "
       u"имеет требуемых прав)",
       1004},
      {u"%INFECTED=%ACTION=CCEP", kFormLine,
       u"ошибка лечение (изменение не может вступить в силу при перезагрузке - файл расположен не "
       u"на локальном диске)",
       1004},
      {u"%INFECTED=%ACTION=CCED", kFormLine, u"ошибка лечение (файл уже существует)", 1004},
      {u"%INFECTED=%ACTION=CCEE", kFormLine, u"ошибка лечение (доступ запрещен)", 1004},
      {u"%INFECTED=%ACTION=CCEA", kFormLine, u"ошибка лечение", 1004},
      {u"%INFECTED=%ACTION=CCEZ", kFormLine, u"ошибка лечение (unknown code Z)", 1004},
      {u"%INFECTED=%ACTION=BC", kFormLine,
       u"ошибка лечение - недопустимое действие для данного типа объекта", 1004},
      {u"%INFECTED=%ACTION=EC", kFormLine, u"невозможно вылечить", 1004},
      {u"%INFECTED=%ACTION=ED", kFormLine, u"unknown code ED", 1004},
      {u"%INFECTED=%ACTION=FC", kFormLine,
       u"Ошибка обновления архива - архивные изменения не вступят в силу", 1004},
      {u"%INFECTED=%ACTION=GD", kFormLine,
       u"Ошибка завершения модификации архива - удалении не будет выполнено", 1004},
      {u"%INFECTED=%ACTION=HC", kFormLine,
       u"Ошибка обновления родительского архива - лечении не выполнено", 1004},
      {u"%INFECTED=%ACTION=HR", kFormLine,
       u"Ошибка обновления родительского архива - переименовании не выполнено", 1004},
      {u"%INFECTED=%ACTION=IQEB", kFormLine, u"Ошибка изоляции объекта  -  (файл заблокирован)",
       1004},
      {u"%INFECTED=%ACTION=UC", kFormLine,
       u"Загрузите операционную систему, используя чистую загрузочную дискету и запустите ORVEX "
       u"для DOS.",
       1004},
      {u"%INFECTED=%ACTION=C1", kFormLine, u"ошибка method 1", 1004},
      {u"%INFECTED=%ACTION=G1", kFormLine,
       u"Ошибка завершения модификации архива - method 1 (b) не будет выполнено", 1004},
      {u"%INFECTED=%ACTION=GX", kFormLine, u"unknown code GX", 1004},
      {u"%INFECTED=%ACTION=ZZ", kFormLine, u"unknown code ZZ", 1002},
  };
  ActionTextBlock block = TestBlock();
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.status));
    // The block is needed for the codes with a digit, whose texts come from its slots and not from
    // the string table.
    Texts t = Format({{kFile, kEicar, c.status}}, 0, c.form, &block);
    EXPECT_EQ(t.action, c.action);
    EXPECT_EQ(t.infection, kEicarLine);
    EXPECT_EQ(t.status, c.result);
    EXPECT_EQ(t.type, u"");  // lines have no object type
    // The brackets matter to the compiler: kPath and the separator are both plain character arrays
    // and cannot be added, so the separator is joined to the std::u16string first.
    std::u16string object = kPath + (u" - " + kEicarLine);
    // A line repeats the action behind the infection, with two exceptions: an empty action must
    // not leave a dangling " - ", and with kFlagReplace the action appears in its own text alone.
    if (!(c.form & kFlagReplace) && c.action[0] != 0) object += u" - " + std::u16string(c.action);
    EXPECT_EQ(t.object, object);
  }
}

// Archive errors are "A" and a number, other errors a single letter. Several errors in one record
// are joined with a space, where actions use " - ". An unknown code is shown in full and still
// gives status 1005.
TEST_F(ResultMessages, ErrorsInLines) {
  struct Case {
    const char16_t* status;
    std::uint32_t form;
    // A reason tail is accepted only after certain letters: "CEB" is an open error with the reason
    // "файл заблокирован", while "BEB" is reported as an unknown error. A %UINFO note travels in
    // this text too, but needs kFlagUserInfo.
    const char16_t* error;
  } cases[] = {
      {u"%ERROR=A2", kFormLine, u"ошибка - неизвестный метод сжатия "},
      {u"%ERROR=A3", kFormLine, u"неверная CRC сумма, файл возможно повреждён"},
      {u"%ERROR=A4", kFormLine,
       u"декомпрессия не завершена (возможные причины: мало свободной памяти / дискового "
       u"пространства, или проблемы с временной папкой)"},
      {u"%ERROR=A5", kFormLine, u"ошибка - недостаточно памяти"},
      {u"%ERROR=A6", kFormLine, u"ошибка - файл защищён паролем"},
      {u"%ERROR=A7", kFormLine, u"архив повреждён - файл не может быть извлечён."},
      {u"%ERROR=A8", kFormLine,
       u"Неправильная контрольная сумма файла (CRC), файл вероятно защищен паролем"},
      {u"%ERROR=A20", kFormLine, u"файл не является архивом"},
      {u"%ERROR=A21", kFormLine, u"ошибка чтения архива"},
      {u"%ERROR=A22", kFormLine, u"архив повреждён"},
      {u"%ERROR=A23", kFormLine, u"следующий архивный том не найден"},
      {u"%ERROR=A24", kFormLine, u"повреждённый архив"},
      {u"%ERROR=A25", kFormLine, u"без распаковки"},
      {u"%ERROR=A26", kFormLine, u"ошибка распаковки"},
      {u"%ERROR=A27", kFormLine, u"неподдерживаемый выбор"},
      {u"%ERROR=A28", kFormLine, u"не может выполнить действие"},
      {u"%ERROR=A29", kFormLine, u"ошибка обновления архива"},
      {u"%ERROR=A99", kFormLine, u"unknown archive error A99"},
      {u"%ERROR=A", kFormLine, u"unknown archive error A"},
      {u"%ERROR=B", kFormLine, u"ошибка распаковки"},
      {u"%ERROR=C", kFormLine, u"ошибка открытия"},
      {u"%ERROR=CEB", kFormLine, u"ошибка открытия (файл заблокирован)"},
      {u"%ERROR=CEB", kFormLine | kFlagFootnotes, u"ошибка открытия (файл заблокирован) [4]"},
      {u"%ERROR=D", kFormLine, u"выбрано слишком много архивов"},
      {u"%ERROR=E", kFormLine, u"внутренняя ошибка"},
      {u"%ERROR=F", kFormLine, u"Ошибка чтения секторов диска "},
      {u"%ERROR=GEC", kFormLine, u"Ошибка чтения сектора диска  (доступ запрещен)"},
      {u"%ERROR=H", kFormLine,
       u"Оперативная память не может быть просканирована (при загрузке файла orvexm1.vxd "
       u"произошла ошибка или в связи с испытательным обслуживанием."},
      {u"%ERROR=I", kFormLine,
       u"Оперативная память не может быть просканирована (возможность не поддерживается "
       u"сканером)."},
      {u"%ERROR=X", kFormLine, u"unknown error X"},
      {u"%ERROR=BEB", kFormLine, u"unknown error BEB"},
      {u"%ERROR=B%ERROR=D", kFormLine, u"ошибка распаковки выбрано слишком много архивов"},
      {u"%ERROR=B%ERROR=D", kFormLine | kFlagReplace, u"выбрано слишком много архивов"},
      {u"%OK=A%UINFO=\"note one\"", kFormLine | kFlagUserInfo, u"note one"},
      {u"%OK=A%UINFO=\"note one\"", kFormLine, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.status));
    Texts t = Format({{kFile, u"", c.status}}, 0, c.form);
    EXPECT_EQ(t.error, c.error);
    // The record must begin with %ERROR= to count here, which separates the error rows from the
    // two %UINFO rows, where the object is clean.
    bool is_error = std::u16string_view(c.status).find(u"%ERROR=") == 0;
    EXPECT_EQ(t.status, is_error ? 1005 : 1001);
    std::u16string object = kPath;
    // A clean object gets its "всё OK" between path and note. An error record has no such text, so
    // the error follows the path directly.
    if (!is_error) object += u" - всё OK";
    if (!(c.form & kFlagReplace) && c.error[0] != 0) object += u" - " + std::u16string(c.error);
    EXPECT_EQ(t.object, object);
  }
}

// Shows which field wins when a record holds several. An infection keeps 1002 against a plain
// error or an OK field, and an error keeps 1005 against a later OK field. Between an action and an
// error the later one decides. An empty status record counts as clean.
TEST_F(ResultMessages, StatusOfCleanAndMixedRecords) {
  struct Case {
    const char16_t* infection;
    const char16_t* status;
    // The text for a clean object is returned in the infection buffer, as is the message for an
    // unknown %OK code. It stays empty when the record holds just errors or actions.
    const char16_t* infection_out;
    int result;
  } cases[] = {
      {u"", u"%OK=A", u"всё OK", 1001},
      {u"", u"", u"всё OK", 1001},
      {u"", u"%OK=B", u"- OK (внутреннее сканирование не выполнено)", 1006},
      {u"", u"%OK=Q", u"unknown error Q", 1001},
      {u"", u"%ERROR=B%OK=B", u"- OK (внутреннее сканирование не выполнено)", 1005},
      {kEicar, u"%INFECTED=%ERROR=B", u"Eicar вирус", 1002},
      {kEicar, u"%INFECTED=%OK=A", u"Eicar вирус", 1002},
      // The status follows the field order.
      {u"", u"%ERROR=B%ACTION=AD", u"", 1003},
      {u"", u"%ACTION=AD%ERROR=B", u"", 1005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.status));
    Texts t = Format({{kFile, c.infection, c.status}}, 0, kFormLine);
    EXPECT_EQ(t.infection, c.infection_out);
    EXPECT_EQ(t.status, c.result);
  }
}

// The @INFECT value picks the template: inf, mod, susp and unk use the first four slots of the
// set, and mult has a fixed text that ignores the name. A missing or unknown kind gives an empty
// text. Empty sections vanish but literal characters stay, so a missing type leaves "Foo " with
// its trailing space.
TEST_F(ResultMessages, InfectionKindsTypesAndSecondNames) {
  struct Case {
    const char16_t* infection;
    std::uint32_t form;
    // For susp the heuristic name arrives in brackets, though the template has none, so they are
    // part of the inserted value. For unk it stands bare in the place of the name. A type without
    // a table entry, such as "Dialer", is printed as it was received.
    const char16_t* text;
  } cases[] = {
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo", kFormLine, u"Foo вирус"},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo", kFormSentence, u"вирус Foo"},
      {u"@INFECT=mod@TYPE=Virus@NAME=Foo", kFormLine, u"модифицированный Foo вирус"},
      {u"@INFECT=susp@TYPE=Virus@HEUR=Heur.Gen@NAME=Foo", kFormLine,
       u"вероятно модифицированный Foo вирус(Heur.Gen)"},
      {u"@INFECT=susp@TYPE=Virus@HEUR=Heur.Gen@NAME=Foo", kFormLine | kFlagFootnotes,
       u"вероятно модифицированный Foo вирус(Heur.Gen) [7]"},
      {u"@INFECT=unk@TYPE=Virus@HEUR=Heur.X", kFormLine, u"вероятно неизвестный Heur.X вирус"},
      {u"@INFECT=unk@TYPE=Worm@HEUR=Heur.X", kFormSentence, u"вероятно неизвестный Heur.X червь"},
      {u"@INFECT=mult@NAME=Foo", kFormLine, u"массовое заражение"},
      {u"@TYPE=Virus@NAME=Foo", kFormLine, u""},
      {u"@INFECT=what@TYPE=Virus@NAME=Foo", kFormLine, u""},
      {u"@INFECT=inf@TYPE=Trojan@NAME=Foo", kFormLine, u"Foo троян"},
      {u"@INFECT=inf@TYPE=Backdoor@NAME=Foo", kFormLine, u"Foo троян"},
      {u"@INFECT=inf@TYPE=Joke@NAME=Foo", kFormLine, u"Foo шуточный объект"},
      {u"@INFECT=inf@TYPE=Teststring@NAME=Foo", kFormLine, u"Foo тестовый файл"},
      {u"@INFECT=inf@TYPE=Worm@NAME=Foo", kFormLine, u"Foo червь"},
      {u"@INFECT=inf@TYPE=Application@NAME=Foo", kFormLine, u"Foo приложение"},
      {u"@INFECT=inf@TYPE=Dialer@NAME=Foo", kFormLine, u"Foo Dialer"},
      {u"@INFECT=inf@NAME=Foo", kFormLine, u"Foo "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.infection));
    Texts t = Format({{kFile, c.infection, u"%INFECTED="}}, 0, c.form);
    EXPECT_EQ(t.infection, c.text);
    // The status comes from %INFECTED in the status record, so it is 1002 even where the infection
    // text is empty.
    EXPECT_EQ(t.status, 1002);
  }
  // A type text not in the table is shown with at most 63 characters.
  std::u16string long_type = u"@INFECT=inf@NAME=Foo@TYPE=" + std::u16string(80, u'T');
  Texts t = Format({{kFile, long_type, u"%INFECTED="}}, 0, kFormLine);
  EXPECT_EQ(t.infection, u"Foo " + std::u16string(63, u'T'));
}

// The first letter of the @CLN code selects the kind of advice. A says that the named program can
// clean the virus. B depends on both token and type: a worm gives the deletion advice for "FGRD"
// and nothing for "XGRD". C names another program and platform to use. Without the field there is
// no advice.
TEST_F(ResultMessages, CleaningAdvice) {
  struct Case {
    const char16_t* infection;
    const char16_t* token;
    // For C the third letter picks the platform, so "CAD" ends in Linux. Unknown second and third
    // letters are replaced in place: "CBZ" puts "<error: CBZ>" where the program and the platform
    // would stand. An unknown first letter makes the marker the whole advice.
    const char16_t* advice;
  } cases[] = {
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=AAA", u"ORVEX", u"ORVEX может очистить вирус."},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=AAA", u"FGRD", u"FGRD может очистить вирус."},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=BAA", u"NGRD",
       u"Объект содержит угрозу Вашему компьютеру."},
      {u"@INFECT=inf@TYPE=Worm@NAME=Foo@CLN=BAA", u"FGRD",
       u"Файл может быть удален. Строго рекомендуется сделать резервную копию перед "
       u"продолжением."},
      {u"@INFECT=inf@TYPE=Trojan@NAME=Foo@CLN=BAA", u"ORVEX",
       u"Файл может быть удален. Строго рекомендуется сделать резервную копию перед "
       u"продолжением."},
      {u"@INFECT=inf@TYPE=Teststring@NAME=Foo@CLN=BAA", u"ORVEX",
       u"Файл может быть удален. Строго рекомендуется сделать резервную копию перед "
       u"продолжением."},
      {u"@INFECT=inf@TYPE=Application@NAME=Foo@CLN=BAA", u"ORVEX",
       u"Файл может быть удален. Строго рекомендуется сделать резервную копию перед "
       u"продолжением."},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=BAA", u"ORVEX", u""},
      {u"@INFECT=inf@TYPE=Joke@NAME=Foo@CLN=BAA", u"ORVEX", u""},
      {u"@INFECT=inf@TYPE=Worm@NAME=Foo@CLN=BAA", u"XGRD", u""},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=CAA", u"ORVEX",
       u"ORVEX не может очистить вирус. Пожалуйста используйте программу ORVEX для платформы DOS."},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=CAB", u"ORVEX",
       u"ORVEX не может очистить вирус. Пожалуйста используйте программу ORVEX для платформы "
       u"Windows 95/98/ME."},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=CAC", u"ORVEX",
       u"ORVEX не может очистить вирус. Пожалуйста используйте программу ORVEX для платформы "
       u"Windows NT/2000/XP/2003."},
      {u"@INFECT=inf@TYPE=Virus@CLN=CAD@NAME=Foo", u"ORVEX",
       u"ORVEX не может очистить вирус. Пожалуйста используйте программу ORVEX для платформы "
       u"Linux."},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=CAE", u"ORVEX",
       u"ORVEX не может очистить вирус. Пожалуйста используйте программу ORVEX для платформы "
       u"Novell."},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=CBZ", u"ORVEX",
       u"ORVEX не может очистить вирус. Пожалуйста используйте программу <error: CBZ> для "
       u"платформы <error: CBZ>."},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=ZAA", u"ORVEX", u"<error: ZAA>"},
      {u"@INFECT=inf@TYPE=Virus@NAME=Foo", u"ORVEX", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.infection));
    char16_t threat[256], advice[512];
    // The return value reports that formatting ran, not that there is advice; it is 1 for the rows
    // with an empty or an error text as well.
    EXPECT_EQ(FormatInfection(kFormLine | kFlagAdvice, c.infection, c.token, threat, 256, advice,
                              512),
              1);
    EXPECT_EQ(std::u16string(advice), c.advice);
    // Without the flag there is no advice.
    FormatInfection(kFormLine, c.infection, c.token, threat, 256, advice, 512);
    // The buffer still holds the advice of the first call, so an empty result proves that the
    // function clears it and does not merely skip it.
    EXPECT_EQ(std::u16string(advice), u"");
  }
  // Through an item: the advice opens the action text.
  ActionTextBlock block = TestBlock();
  Texts t = Format({{kFile, u"@INFECT=inf@TYPE=Virus@NAME=Foo@CLN=AAA", u"%INFECTED=%ACTION=AC"}},
                   0, kFormLine | kFlagAdvice, &block);
  EXPECT_EQ(t.action, u"ORVEX может очистить вирус. - вылечен");
}

// Compares the two other forms in all their texts. A sentence folds infection, action or error
// into the object text, while a row keeps the object text to the bare path and leaves the rest to
// the other columns. Both forms fill the object type, which lines leave empty.
TEST_F(ResultMessages, SentencesAndRows) {
  ActionTextBlock block = TestBlock();
  struct Case {
    const char16_t* infection;
    const char16_t* status;
    std::uint32_t form;
    // Expected values in the order type, object, infection, action, error, status. For "%OK=A" a
    // sentence has an empty infection text because slot 34 of the table is empty, whereas a row
    // shows slot 4, "всё OK".
    Texts expected;
  } cases[] = {
      {kEicar, u"%INFECTED=%ACTION=AC", kFormSentence,
       {u"файл", u"Файл C:\\dir\\a.exe инфицирован вирус Eicar. Вирус был удалён.", kEicarSentence,
        u"Вирус был удалён.", u"", 1003}},
      {kEicar, u"%INFECTED=%ACTION=ACX", kFormSentence,
       {u"файл",
        u"Файл C:\\dir\\a.exe инфицирован вирус Eicar. Вирус был удалён. Действие будет "
        u"завершено после следующей перезагрузки.",
        kEicarSentence,
        u"Вирус был удалён. Действие будет завершено после следующей перезагрузки.", u"", 1003}},
      {kEicar, u"%INFECTED=%ACTION=AR%NEWNAME=\"C:\\\\b.vir\"", kFormSentence,
       {u"файл",
        u"Файл C:\\dir\\a.exe инфицирован вирус Eicar. Файл был переименован в C:\\b.vir.",
        kEicarSentence, u"Файл был переименован в C:\\b.vir.", u"", 1003}},
      {kEicar, u"%INFECTED=%ACTION=A1", kFormSentence,
       {u"файл", u"Файл C:\\dir\\a.exe инфицирован вирус Eicar. Method 1 was applied.",
        kEicarSentence, u"Method 1 was applied.", u"", 1003}},
      {kEicar, u"%INFECTED=%ACTION=CC", kFormSentence,
       {u"файл", u"Файл C:\\dir\\a.exe инфицирован вирус Eicar. ошибка лечение", kEicarSentence,
        u"ошибка лечение", u"", 1004}},
      {kEicar, u"%INFECTED=%ACTION=AC", kFormSentence | kFlagNoObjectSentence,
       {u"файл", u"Вирус был удалён.", kEicarSentence, u"Вирус был удалён.", u"", 1003}},
      {u"", u"%OK=A", kFormSentence, {u"файл", u"Файл C:\\dir\\a.exe OK.", u"", u"", u"", 1001}},
      {u"", u"%OK=B", kFormSentence,
       {u"файл", u"Файл C:\\dir\\a.exe OK.", u"Внутреннее сканирование архива не выполнено.", u"",
        u"", 1006}},
      {u"", u"%ERROR=A6", kFormSentence,
       {u"файл", u"Ошибка сканирования C:\\dir\\a.exe. ошибка - файл защищён паролем", u"", u"",
        u"ошибка - файл защищён паролем", 1005}},
      {kEicar, u"%INFECTED=%ACTION=AC", kFormRow,
       {u"файл", u"C:\\dir\\a.exe", kEicarLine, u"вылечен", u"", 1003}},
      {kEicar, u"%INFECTED=%ACTION=AC", kFormRow | kFlagReplace,
       {u"файл", u"C:\\dir\\a.exe", kEicarLine, u"вылечен", u"", 1003}},
      {u"", u"%OK=A", kFormRow, {u"файл", u"C:\\dir\\a.exe", u"всё OK", u"", u"", 1001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.status));
    Texts t = Format({{kFile, c.infection, c.status}}, 0, c.form, &block);
    EXPECT_EQ(t.type, c.expected.type);
    EXPECT_EQ(t.object, c.expected.object);
    EXPECT_EQ(t.infection, c.expected.infection);
    EXPECT_EQ(t.action, c.expected.action);
    EXPECT_EQ(t.error, c.expected.error);
    EXPECT_EQ(t.status, c.expected.status);
  }
  // Object types.
  EXPECT_EQ(Format({{u"%NAME=a%ITYPE=XYZ", u"", u"%OK=A"}}, 0, kFormRow).type, u"invalid_type");
  // A missing type gives an empty text, while a type that is present but unknown gives
  // "invalid_type".
  EXPECT_EQ(Format({{u"%NAME=a", u"", u"%OK=A"}}, 0, kFormRow).type, u"");
  EXPECT_EQ(Format({{u"%NAME=a%ITYPE=MBX", u"", u"%OK=A"}}, 0, kFormSentence).type, u"mbx-файл");
}

// A name that starts with "?" can select a class of object with its own templates, such as a boot
// sector, memory or a mail. What follows the colon is the disk: "?BOOT:C" prints "диска C". An
// unrecognised name like "?OTHER" is shown unchanged.
TEST_F(ResultMessages, ObjectClasses) {
  const char16_t* worm = u"@INFECT=inf@TYPE=Worm@NAME=Lovesan";
  // The shown description is built from the sender, subject and host fields, not from the name. A
  // "?.MME" record with none of them falls back to printing the name.
  const char16_t* mail = u"%NAME=\"?.MME\"%FROM=\"a@b.ru\"%SUBJ=\"Hi there\"%HOST=\"pop.b.ru\"";
  // With an attachment, a line shows the attachment alone, while rows and sentences give the mail
  // description first and then "Attachment:".
  const char16_t* mail_attach =
      u"%NAME=\"?.MME\"%FROM=\"a@b.ru\"%SUBJ=\"Hi there\"%HOST=\"pop.b.ru\"%ATTACH=\"evil.exe\"";
  struct Case {
    // The name has to open the record: the last row puts %ITYPE in front of it and gets
    // "invalid_name".
    const char16_t* object;
    const char16_t* infection;
    const char16_t* status;
    std::uint32_t form;
    const char16_t* text;
  } cases[] = {
      {u"%NAME=\"?MBR:0\"", kEicar, u"%INFECTED=", kFormLine,
       u"MBR сектор физического диска 0.  - Eicar вирус"},
      {u"%NAME=\"?MBR:0\"", u"", u"%OK=A", kFormSentence, u"MBR сектор физического диска OBJECT> - OK."},
      {u"%NAME=\"?MBR:0\"", kEicar, u"%INFECTED=", kFormSentence,
       u"MBR сектор физического диска 0.  contains вирус Eicar."},
      {u"%NAME=\"?MBR:0\"", u"", u"%ERROR=F", kFormSentence,
       u"Ошибка при сканировании MBR сектора физического диска 0.  Ошибка чтения секторов диска "},
      {u"%NAME=\"?MBR:0\"", u"", u"%OK=A", kFormRow, u"MBR сектор физического диска 0. "},
      {u"%NAME=\"?BOOT:C\"", kEicar, u"%INFECTED=", kFormLine,
       u"Загрузочный сектор диска C - Eicar вирус"},
      {u"%NAME=\"?BOOT:C\"", u"", u"%OK=A", kFormRow, u"Загрузочный сектор диска OBJECT>"},
      {u"%NAME=\"?BOOT:C\"", u"", u"%OK=A", kFormSentence, u"Загрузочный сектор диска C - OK."},
      {u"%NAME=\"?BOOT:C\"", kEicar, u"%INFECTED=", kFormSentence,
       u"Загрузочный сектор диска C contains вирус Eicar."},
      {u"%NAME=\"?BOOT:C\"", u"", u"%ERROR=E", kFormSentence,
       u"Ошибка при сканировании  загрузочного сектора диска C. внутренняя ошибка"},
      {u"%NAME=\"?ACTBOOT:1\"", kEicar, u"%INFECTED=", kFormLine,
       u"Активный загрузочный сектор физического диска 1.  - Eicar вирус"},
      {u"%NAME=\"?ACTBOOT:1\"", u"", u"%OK=A", kFormSentence,
       u"Активный загрузочный сектор физического диска 1 - OK."},
      {u"%NAME=\"?ACTBOOT:1\"", kEicar, u"%INFECTED=", kFormSentence,
       u"Активный загрузочный сектор физического диска 1.  contains вирус Eicar."},
      {u"%NAME=\"?ACTBOOT:1\"", u"", u"%ERROR=E", kFormSentence,
       u"Ошибка при сканировании активного загрузочного сектора физического диска 1. внутренняя "
       u"ошибка"},
      {u"%NAME=\"?ACTBOOT:1\"", u"", u"%OK=A", kFormRow,
       u"Активный загрузочный сектор физического диска 1."},
      {u"%NAME=\"?MBRBOOT:\"", kEicar, u"%INFECTED=", kFormLine,
       u"Загрузочный и MBR секторы  - Eicar вирус"},
      {u"%NAME=\"?MBRBOOT:\"", u"", u"%OK=A", kFormRow, u"Загрузочный и MBR секторы диска"},
      {u"%NAME=\"?MBRBOOT:\"", kEicar, u"%INFECTED=", kFormSentence,
       u"Ошибка при сканировании MBR и загрузочного секторов."},
      {u"%NAME=\"?MEM\"", kEicar, u"%INFECTED=", kFormLine, u"Оперативная память  - Eicar вирус"},
      {u"%NAME=\"?MEM\"", kEicar, u"%INFECTED=", kFormSentence,
       u"вирус Eicar найден в оперативной памяти."},
      {u"%NAME=\"?MEM\"", u"", u"%OK=A", kFormSentence, u"Оперативная память - OK."},
      {u"%NAME=\"?MEM\"", u"", u"%ERROR=I", kFormSentence,
       u"Ошибка при сканировании оперативной памяти. Оперативная память не может быть "
       u"просканирована (возможность не поддерживается сканером)."},
      {u"%NAME=\"?MEM\"", kEicar, u"%INFECTED=", kFormRow, u""},
      {u"%NAME=\"C:\\\\a.exe\"", u"", u"%ERROR=E", kFormRow, u"C:\\a.exe"},
      {u"%NAME=\"?THISCOMPUTER\"", worm, u"%INFECTED=", kFormLine,
       u"компьютер инфицирован червём  - Lovesan червь"},
      {u"%NAME=\"?THISCOMPUTER\"", worm, u"%INFECTED=", kFormRow, u"этот компьютер"},
      {u"%NAME=\"?THISCOMPUTER\"", worm, u"%INFECTED=", kFormSentence,
       u"Компьютер инфицирован червём червь Lovesan."},
      {u"%NAME=\"?THISCOMPUTER\"", u"", u"%OK=A", kFormSentence, u"Компьютер - OK."},
      {u"%NAME=\"?THISCOMPUTER\"", u"", u"%ERROR=E", kFormSentence,
       u"Ошибка сканирования компьютера. внутренняя ошибка"},
      {u"%NAME=\"?PWATTACK\"%SRCIP=10.0.0.5", worm, u"%INFECTED=", kFormLine,
       u"атака из компьютера  10.0.0.5 - Lovesan червь"},
      {u"%NAME=\"?PWATTACK\"%SRCIP=10.0.0.5", worm, u"%INFECTED=", kFormRow,
       u"ресурс: 10.0.0.5"},
      {u"%NAME=\"?PWATTACK\"%SRCIP=10.0.0.5", worm, u"%INFECTED=", kFormSentence,
       u"Атака червя  червь Lovesan из компьютера 10.0.0.5."},
      {u"%NAME=\"?PWATTACK\"%SRCIP=10.0.0.5", u"", u"%OK=A", kFormSentence, u" "},
      {u"%NAME=\"?PWATTACK\"%SRCIP=10.0.0.5", u"", u"%ERROR=E", kFormSentence,
       u"Ошибка сканирования почтового сообщения 10.0.0.5. внутренняя ошибка"},
      {mail, kEicar, u"%INFECTED=", kFormLine,
       u"почта from: a@b.ru with subject Hi there downloaded from server pop.b.ru - Eicar вирус"},
      {mail_attach, kEicar, u"%INFECTED=", kFormLine, u"почта  evil.exe - Eicar вирус"},
      {mail_attach, kEicar, u"%INFECTED=", kFormRow,
       u"from: a@b.ru with subject Hi there downloaded from server pop.b.ru Attachment: evil.exe"},
      {mail_attach, kEicar, u"%INFECTED=", kFormSentence,
       u"Почтовое сообщение from: a@b.ru with subject Hi there downloaded from server pop.b.ru "
       u"Attachment: evil.exe инфицировано вирус Eicar."},
      {mail, u"", u"%OK=A", kFormSentence,
       u"Почта from: a@b.ru with subject Hi there downloaded from server pop.b.ru is OK."},
      {mail, u"", u"%ERROR=E", kFormSentence,
       u"Ошибка сканирования почтового сообщения from: a@b.ru with subject Hi there downloaded "
       u"from server pop.b.ru. внутренняя ошибка"},
      {u"%NAME=\"?.MME\"", u"", u"%OK=A", kFormLine, u"?.MME"},
      {u"%NAME=\"?OTHER\"", u"", u"%OK=A", kFormLine, u"?OTHER"},
      {u"%ITYPE=FILE%NAME=\"C:\\\\a\"", u"", u"%OK=A", kFormLine, u"invalid_name"},
  };
  for (const auto& c : cases) {
    // The form belongs in the trace because the same object appears under several forms.
    SCOPED_TRACE(Narrow(c.object) + " form " + std::to_string(c.form));
    // The clean line cases expect no "всё OK" behind the name, unlike the plain lines in
    // ErrorsInLines, which are formatted without this flag.
    Texts t = Format({{c.object, c.infection, c.status}}, 0, c.form | kFlagNoActions);
    EXPECT_EQ(t.object, c.text);
  }
}

// A name or subject holding record text shows as that text and changes no
// field.
TEST_F(ResultMessages, RecordTextInsideANameChangesNoField) {
  // The quotes enclose three lookalike fields, and the genuine type follows them. A plain search
  // for "%ITYPE=" would hit BOOT inside the name first, so the parser has to step over quoted
  // values.
  const char16_t* object = u"%NAME=\"C:\\\\evil%INFECTED=%ITYPE=BOOT%ERROR=A6.exe\"%ITYPE=FILE";
  Texts row = Format({{object, u"", u"%OK=A"}}, 0, kFormRow);
  EXPECT_EQ(row.object, u"C:\\evil%INFECTED=%ITYPE=BOOT%ERROR=A6.exe");
  EXPECT_EQ(row.type, u"файл");
  EXPECT_EQ(row.infection, u"всё OK");
  EXPECT_EQ(row.error, u"");
  EXPECT_EQ(row.status, 1001);
  Texts sentence = Format({{object, u"", u"%OK=A"}}, 0, kFormSentence);
  EXPECT_EQ(sentence.object, u"Файл C:\\evil%INFECTED=%ITYPE=BOOT%ERROR=A6.exe OK.");

  // The same trap in a mail subject: the real type is MIME, and the lookalike BOOT must stay part
  // of the subject.
  const char16_t* subject = u"%NAME=\"?.MME\"%SUBJ=\"x%INFECTED=%ITYPE=BOOT\"%ITYPE=MIME";
  Texts mail = Format({{subject, u"", u"%OK=A"}}, 0, kFormRow);
  EXPECT_EQ(mail.object, u"with subject x%INFECTED=%ITYPE=BOOT ");
  EXPECT_EQ(mail.type, u"почтовое сообщение");
  EXPECT_EQ(mail.status, 1001);

  // Here the quoted note holds an error and an action. Both must come out as literal text in the
  // error buffer, with the status still clean.
  const char16_t* status = u"%OK=A%UINFO=\"%ERROR=A6%ACTION=AD\"";
  Texts info = Format({{kFile, u"", status}}, 0, kFormLine | kFlagUserInfo);
  EXPECT_EQ(info.status, 1001);
  EXPECT_EQ(info.action, u"");
  EXPECT_EQ(info.error, u"%ERROR=A6%ACTION=AD");
}

// A path is printed from the outermost container inwards, although the links run the other way. A
// container adds its name and its upper-cased type, each joined with the " »" of the table:
// "C:\a.zip", "ZIP" and "doc.txt" become "C:\a.zip »ZIP »doc.txt".
TEST_F(ResultMessages, ContainerChains) {
  std::vector<Item> zip = {
      {u"%NAME=\"C:\\\\a.zip\"%ARCH_TYPE=\"#zip\"%ITYPE=ARCH", u"", u"%OK=A", -1},
      {u"%NAME=\"doc.txt\"%ITYPE=FILE", kEicar, u"%INFECTED=", 0},
  };
  EXPECT_EQ(Format(zip, 1, kFormRow).object, u"C:\\a.zip »ZIP »doc.txt");
  EXPECT_EQ(Format(zip, 1, kFormLine).object, u"C:\\a.zip »ZIP »doc.txt - Eicar вирус");
  // An item inside one container is indented by two spaces; the container itself, below, has no
  // parent and gets none.
  EXPECT_EQ(Format(zip, 1, kFormRow | kFlagIndent).object, u"  C:\\a.zip »ZIP »doc.txt");
  EXPECT_EQ(Format(zip, 0, kFormRow | kFlagIndent).object, u"C:\\a.zip");
  EXPECT_EQ(Format(zip, 1, kFormSentence).object,
            u"Файл C:\\a.zip »ZIP »doc.txt инфицирован вирус Eicar.");

  std::vector<Item> deep = {
      {u"%NAME=\"C:\\\\a.zip\"%ARCH_TYPE=\"#zip\"", u"", u"%OK=A", -1},
      {u"%NAME=\"inner.rar\"%ARCH_TYPE=\"#rar\"", u"", u"%OK=A", 0},
      {u"%NAME=\"mail.eml\"%ARCH_TYPE=\"#mme\"", u"", u"%OK=A", 1},
      {u"%NAME=\"x.exe\"%ITYPE=FILE", kEicar, u"%INFECTED=", 2},
  };
  EXPECT_EQ(Format(deep, 3, kFormRow).object,
            u"C:\\a.zip »ZIP »inner.rar »RAR »mail.eml »MIME »x.exe");
  // The type of the item being formatted is left out: mail.eml ends the path here, and its "MIME"
  // shows only when something inside it is formatted, as in the check above.
  EXPECT_EQ(Format(deep, 2, kFormRow).object, u"C:\\a.zip »ZIP »inner.rar »RAR »mail.eml");

  // A level named ":.RTP" stands for a packer and prints no name of its own. The text comes from
  // %PACKER_NAME one level up, cut at the "~": "UPX~0.89" gives "UPX".
  std::vector<Item> packed = {
      {u"%NAME=\"C:\\\\p.exe\"%ARCH_TYPE=\"#rtp\"%PACKER_NAME=\"UPX~0.89\"", u"", u"%OK=A", -1},
      {u"%NAME=\":.RTP\"", u"", u"%OK=A", 0},
      {u"%NAME=\"inner\"", kEicar, u"%INFECTED=", 1},
  };
  EXPECT_EQ(Format(packed, 2, kFormRow).object, u"C:\\p.exe »UPX »inner");
  EXPECT_EQ(Format(packed, 1, kFormRow).object, u"C:\\p.exe »UPX");

  // A packed self-extractor: the packer level asks for the "#rtp" field.
  std::vector<Item> sfx = {
      {u"%NAME=\"C:\\\\s.exe\"%ARCH_TYPE=\"#zip\"%ARCH_TYPE=\"#rtp\"%PACKER_NAME=\"PECompact\"",
       u"", u"%OK=A", -1},
      {u"%NAME=\":.RTP\"", u"", u"%OK=A", 0},
      {u"%NAME=\"in.txt\"", u"", u"%OK=A", 0},
      {u"%NAME=\"z.txt\"", u"", u"%OK=A", 1},
  };
  // The parent here is the file itself, so its first type field applies and gives "ZIP". Item 3
  // below hangs under the packer level and gets "PECompact" out of the same record.
  EXPECT_EQ(Format(sfx, 2, kFormRow).object, u"C:\\s.exe »ZIP »in.txt");
  EXPECT_EQ(Format(sfx, 3, kFormRow).object, u"C:\\s.exe »PECompact »z.txt");

  std::vector<Item> gaps = {
      {u"%NAME=\"C:\\\\a.zip\"%ARCH_TYPE=\"#zip\"", u"", u"%OK=A", -1},
      {u"%NAME=\"\"%ARCH_TYPE=\"#rar\"", u"", u"%OK=A", 0},  // nameless level
      {u"%NAME=\"f\"", u"", u"%OK=A", 1},
      {u"%NAME=\"C:\\\\box\"", u"", u"%OK=A", -1},  // no container text
      {u"%NAME=\"g\"", u"", u"%OK=A", 3},
  };
  // The nameless level disappears together with its type, so no "RAR" is printed. Item 4 below
  // shows the other gap: a container without a type still contributes its name.
  EXPECT_EQ(Format(gaps, 2, kFormRow).object, u"C:\\a.zip »ZIP »f");
  EXPECT_EQ(Format(gaps, 4, kFormRow).object, u"C:\\box »g");

  // Links out of the array or in a loop end the chain.
  std::vector<Item> broken = {
      {u"%NAME=\"a\"%ARCH_TYPE=\"#zip\"", u"", u"%OK=A", 1},
      {u"%NAME=\"b\"%ARCH_TYPE=\"#zip\"", u"", u"%OK=A", 0},
      {u"%NAME=\"c\"", u"", u"%OK=A", 7},
  };
  // Items 0 and 1 name each other as parent. The walk goes from a to b and to a once more, then
  // stops, so a loop ends with a repeated name instead of hanging.
  EXPECT_EQ(Format(broken, 0, kFormRow).object, u"a »ZIP »b »ZIP »a");
  // Parent 7 lies outside the array of three, so the item is treated as having no container.
  EXPECT_EQ(Format(broken, 2, kFormRow).object, u"c");

  // A level that does not fit the 1,024-character path is left out.
  std::u16string long_name = u"%NAME=\"" + std::u16string(1020, u'n') + u"\"%ARCH_TYPE=\"#zip\"";
  // The name alone has 1,020 characters, and " »ZIP" adds 5, which makes 1,025. The level is
  // dropped whole instead of being cut, so the contained file still shows as "f".
  std::vector<Item> overflow = {{long_name, u"", u"%OK=A", -1}, {u"%NAME=\"f\"", u"", u"%OK=A", 0}};
  EXPECT_EQ(Format(overflow, 1, kFormRow).object, u"f");
}

// Runs one record that fills all five texts through buffers of 5 units. The cut of one text must
// not spill into its neighbour or change the status.
TEST_F(ResultMessages, OutputsStayWithinTheirCapacities) {
  std::vector<ResultItem> items = {ResultItem{
      kFile, kEicar, u"%INFECTED=%ACTION=DCEB%ERROR=CEB%UINFO=\"some info\"", -1, {}}};
  std::vector<char16_t> b[5];
  // The 8 guard units lie behind the stated capacity of 5 in a separate allocation for each
  // output, so an overrun is traced to its own buffer.
  for (auto& v : b) v.assign(5 + 8, kGuard);
  ResultTextOut out{{b[0].data(), 5}, {b[1].data(), 5}, {b[2].data(), 5}, {b[3].data(), 5},
                    {b[4].data(), 5}};
  // The error after the failed action decides the status.
  EXPECT_EQ(FormatResultItem(0, items.data(), 1, nullptr, kFormRow | kFlagUserInfo, &out), 1005);
  // The type fits exactly, with four letters and the terminator. The texts below are longer and
  // are cut to their first four characters.
  EXPECT_EQ(std::u16string(b[0].data()), u"файл");
  EXPECT_EQ(std::u16string(b[1].data()), u"C:\\d");
  EXPECT_EQ(std::u16string(b[2].data()), u"Eica");
  EXPECT_EQ(std::u16string(b[3].data()), u"ошиб");
  EXPECT_EQ(std::u16string(b[4].data()), u"ошиб");
  for (auto& v : b) {
    for (std::size_t i = 5; i < v.size(); ++i) EXPECT_EQ(v[i], kGuard);
  }
  // Null buffers are not wanted, and are skipped.
  ResultTextOut none{};
  EXPECT_EQ(FormatResultItem(0, items.data(), 1, nullptr, kFormLine, &none), 1005);
  // With a count of 1, index 1 is just past the end and -1 just before the start. Both return 0,
  // which is not one of the status codes.
  EXPECT_EQ(FormatResultItem(1, items.data(), 1, nullptr, kFormLine, &none), 0);
  EXPECT_EQ(FormatResultItem(-1, items.data(), 1, nullptr, kFormLine, &none), 0);
}

// Frees the table early to check that the formatters report 0 instead of reading a missing table.
TEST_F(ResultMessages, NothingWithoutATable) {
  FreeResultTexts();
  std::vector<ResultItem> items = {ResultItem{kFile, kEicar, u"%INFECTED=", -1, {}}};
  // The buffer starts with "x", so the check for a zero first unit proves that the output was
  // cleared. This differs from FillTemplate, which leaves its destination alone when it refuses a
  // call.
  char16_t object[64] = {u'x', 0};
  ResultTextOut out{};
  out.object = {object, 64};
  EXPECT_EQ(FormatResultItem(0, items.data(), 1, nullptr, kFormLine, &out), 0);
  EXPECT_EQ(object[0], 0);
  char16_t threat[64], advice[64];
  EXPECT_EQ(FormatInfection(kFormLine, kEicar, u"ORVEX", threat, 64, advice, 64), 0);
}

// Follows texts through a module info block: an array of 160 is packed into the block, unpacked
// into slots and then used by the formatter.
TEST_F(ResultMessages, ActionTextsFromAModuleInfoBlock) {
  // The 160 entries cover the two sets of 80 slots. A null entry marks a text that is not supplied
  // and arrives as an empty string, as slot 1 shows below.
  std::vector<const char16_t*> texts(160, nullptr);
  texts[0] = u"FGRD";
  texts[20] = u"method 1 done";
  std::uint32_t length = 0;
  ModuleInfoBlock* info = BuildModuleInfo(texts.data(), 160, &length);
  ASSERT_NE(info, nullptr);
  ActionTextBlock block;
  ActionTextsFromModuleInfo(info, &block);
  EXPECT_EQ(std::u16string(block.slots[0]), u"FGRD");
  EXPECT_EQ(std::u16string(block.slots[1]), u"");
  // The texts placed at 0 and 20 must keep their positions: "A1" prints entry 20, and the advice
  // stands in front of it with " - " between them.
  Texts t = Format({{kFile, u"@INFECT=inf@TYPE=Worm@NAME=W@CLN=BAA", u"%INFECTED=%ACTION=A1"}}, 0,
                   kFormLine | kFlagAdvice, &block);
  EXPECT_EQ(t.action,
            u"Файл может быть удален. Строго рекомендуется сделать резервную копию перед "
            u"продолжением. - method 1 done");
  // The caller owns the block and releases it with std::free, not delete. It is freed after the
  // last use of the slots, so the test holds whether they are copies or point into the block.
  std::free(info);
}

// Tests the choice of template by itself, so it needs no text table. The arguments are the form
// with its flags, a selector from 0 to 2, and the object class.
TEST(ResultTemplates, ObjectTemplateIds) {
  EXPECT_EQ(GetObjectTemplateId(kFormLine, 0, kClassFile), 3705);
  EXPECT_EQ(GetObjectTemplateId(kFormRow, 1, kClassFile), 3708);
  // For sentences about a file, the three selector values lead to three different templates: 3706,
  // 3704 and 3707.
  EXPECT_EQ(GetObjectTemplateId(kFormSentence, 0, kClassFile), 3706);
  EXPECT_EQ(GetObjectTemplateId(kFormSentence, 1, kClassFile), 3704);
  EXPECT_EQ(GetObjectTemplateId(kFormSentence, 2, kClassFile), 3707);
  // Rows have no template for memory, and -2 says so. This matches ObjectClasses, where the row of
  // a "?MEM" object has an empty object text.
  EXPECT_EQ(GetObjectTemplateId(kFormRow, 0, kClassMemory), -2);
  // Flags in the form must not disturb the choice: footnotes are set here and the sentence
  // template is still found.
  EXPECT_EQ(GetObjectTemplateId(kFormSentence | kFlagFootnotes, 1, kClassAttack), 3739);
  // A form value outside the known ones gives 0, as does the absence of a class below. This is a
  // different answer from the -2 above.
  EXPECT_EQ(GetObjectTemplateId(3, 0, kClassFile), 0);
  EXPECT_EQ(GetObjectTemplateId(kFormLine, 0, kClassNone), 0);
}

}  // namespace
}  // namespace orvex
