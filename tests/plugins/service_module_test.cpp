// The framework's dispatcher and default operations, the module's info
// block, and exeProc over real setup documents. The framework is linked
// into this program, so its exports are this program's.
#include "plugins/framework/service_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/string_blocks.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/setup_doc.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

using orvex::testing::ReadFileBytes;
using orvex::testing::RootedTest;
using orvex::testing::WriteFileBytes;

// Sends requests to a module object the way a host would and checks three things: the status, the
// result word and which overridable operation was reached with which arguments. CProbeModule
// stands in for a real plug-in by noting its calls, and a table of cases runs the argument checks
// of the dispatcher before separate tests look at the replies in detail. The last tests run
// exeProc on files, where TestSetup is the module's setup step. Constructing a probe also makes it
// the instance that OrvexIoctl finds, so its lifetime matters to the calls around it.
constexpr DWORD kId = ModuleId("TDSP");
constexpr DWORD kOther = ModuleId("XXXX");
// Passed as the sender; the expected strings show them as 77 and 88 where an operation is given
// the caller's ids.
constexpr DWORD kPid = 77, kTid = 88;

// Set by the exeProc tests to a vector on their own stack and put back to null at their end; while
// it is null TestSetup records nothing.
std::vector<std::string>* g_setup_calls = nullptr;

// Leaves a trace in the document (DONE with the action's number), so a test can tell from the
// saved file that the step ran on it. Rollback answers 3010 so that the step's own code can be
// seen coming back through exeProc.
DWORD TestSetup(DWORD action, SetupDoc* doc) {
  if (g_setup_calls) g_setup_calls->push_back("setup " + std::to_string(action));
  NodeWrite(doc->doc, doc->data, u"DONE", NODE_DWORD, &action, sizeof(action));
  return action == SETUP_ROLLBACK ? 3010 : 0;
}

// The first value of an entry is its index in both text arrays of the info block; a text is given
// directly or as a string number, as with 2 and 3. The end marker closes the table.
const ModuleInfoEntry kInfo[] = {
    {0, 2u, 3u},
    {7, u"А", u"Бв"},
    {kModuleInfoEnd, {}, {}},
};

// Records which operation the dispatcher reached, with its arguments.
class CProbeModule : public CServiceModule {
 public:
  // Without a table the info operations answer the bare head; the tests of the texts pass kInfo.
  explicit CProbeModule(ModuleInfoTable table = nullptr)
      : CServiceModule(kId, u"probe", table, TestSetup) {}

  // One line per operation with its arguments in decimal. Tests compare these strings exactly, so
  // changing the wording of a note means changing the expected rows too.
  std::vector<std::string> calls;
  std::u16string profile, text_written;
  HKEY key = 0;
  DWORD task_action = 0, task_module = 0;
  DWORD text_capacity = 0;
  // What the four settings operations answer. False, the default, makes the dispatcher report
  // status 14, which the "refused" rows rely on.
  bool settings_answer = false;

  DWORD Init(ServiceHostCallback callback, InitReply* reply) override {
    Note("Init");
    // Handing on to the base keeps the callback and fills the reply; a probe that only took a note
    // would break the test of the init reply.
    return CServiceModule::Init(callback, reply);
  }
  void RequestStop() override { Note("RequestStop"); }
  void Uninit(DWORD ms) override { Note("Uninit " + std::to_string(ms)); }
  void Start() override { Note("Start"); }
  void Refresh(DWORD v) override { Note("Refresh " + std::to_string(v)); }
  void Enable(DWORD a, DWORD b, DWORD p, DWORD t) override {
    Note("Enable " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(p) + " " +
         std::to_string(t));
  }
  // Only option 1 counts as answered. Any other number returns false, which the dispatcher turns
  // into status 10 although the result word was set.
  bool QueryOption(DWORD q, void*, DWORD*, DWORD* r) override {
    Note("QueryOption " + std::to_string(q));
    *r = 5;
    return q == 1;
  }
  DWORD GetState() override {
    Note("GetState");
    return 3;
  }
  void RunNow(DWORD b, DWORD p, DWORD t) override {
    Note("RunNow " + std::to_string(b) + " " + std::to_string(p) + " " + std::to_string(t));
  }
  DWORD GetInfo(void* out, DWORD* length) override {
    Note("GetInfo");
    return CServiceModule::GetInfo(out, length);
  }
  // Kind 1 is answered and others are not, giving status 16. The capacity is kept because the test
  // needs to see how many characters the dispatcher worked out from the output length.
  bool GetText(DWORD kind, DWORD* value, WCHAR* text, DWORD capacity) override {
    Note("GetText " + std::to_string(kind));
    text_capacity = capacity;
    *value = 42;
    CopyTo(text, capacity);
    return kind == 1;
  }
  // Writes the task out as text and parses it again to learn the module id and action it carries.
  // The copy made here is freed here; the task itself is left alone.
  void RunTask(DWORD action, DWORD w2, DWORD w5, XmlDoc* task) override {
    Note("RunTask " + std::to_string(action) + " " + std::to_string(w2) + " " + std::to_string(w5));
    XmlNode* data = nullptr;
    char text[512];
    std::uint32_t size = sizeof(text);
    // The text must fit 512 bytes; otherwise task_module and task_action keep their earlier
    // values.
    if (XmlDocWrite(task, nullptr, text, &size) == 0) {
      std::uint32_t id = 0, parsed_action = 0;
      if (XmlDoc* again = TaskDocParse(text, -1, &id, &parsed_action, &data)) {
        task_module = id;
        task_action = parsed_action;
        XmlDocFree(again);
      }
    }
  }
  void Refresh2(DWORD f) override { Note("Refresh2 " + std::to_string(f)); }
  DWORD QueryShutdown(DWORD a) override {
    Note("QueryShutdown " + std::to_string(a));
    return CServiceModule::QueryShutdown(a);
  }
  // Reads exactly two bytes from each pointer, because the data lies in the request without
  // terminators.
  DWORD QueryValue(const void* a, const void* b, DWORD w3, DWORD w4) override {
    Note("QueryValue " + std::string(static_cast<const char*>(a), 2) + " " +
         std::string(static_cast<const char*>(b), 2) + " " + std::to_string(w3) + " " + std::to_string(w4));
    return 9;
  }
  // Puts a value in the answer document and returns true, which reaches the caller as result 1
  // with the document written out.
  bool HandleCommItem(const WCHAR* name, CommDoc*, CommDoc* answer, DWORD p, DWORD t) override {
    Note("HandleCommItem " + win::Utf8FromWide(name) + " " + std::to_string(p) + " " + std::to_string(t));
    DWORD v = 0x1234;
    NodeWrite(answer->doc, answer->data, u"ANSWER", NODE_DWORD, &v, sizeof(v));
    return true;
  }
  DWORD ModuleIoctl(DWORD p, DWORD t, DWORD code, const void*, DWORD length, void*, DWORD*, DWORD*) override {
    Note("ModuleIoctl " + std::to_string(p) + " " + std::to_string(t) + " " + std::to_string(code) + " " +
         std::to_string(length));
    // A value no framework status in the table uses, to show that a module's own status is passed
    // on unchanged.
    return 0x55;
  }
  void Notify(DWORD a) override { Note("Notify " + std::to_string(a)); }
  bool SetSettings(XmlDoc*, XmlNode* root, const WCHAR* name, HKEY k) override {
    Note("SetSettings " + Name(root));
    // Copies up to a terminator, so the dispatcher has to hand over a terminated name even when
    // the request's field is full.
    profile = name;
    key = k;
    return settings_answer;
  }
  bool GetSettings(XmlDoc* doc, XmlNode* root, const WCHAR* name, HKEY k) override {
    Note("GetSettings " + Name(root));
    profile = name;
    key = k;
    DWORD v = 1;
    // Gives the document some content, so that it has more than an empty root to be written out.
    NodeWrite(doc, root, u"VALUE", NODE_DWORD, &v, sizeof(v));
    return settings_answer;
  }
  void SettingsChanged() override { Note("SettingsChanged"); }
  DWORD GetInfo2(void* out, DWORD* length) override {
    Note("GetInfo2");
    return CServiceModule::GetInfo2(out, length);
  }
  bool ImportSettings(XmlDoc*, XmlNode* root, DWORD f) override {
    Note("ImportSettings " + Name(root) + " " + std::to_string(f));
    return settings_answer;
  }
  bool ExportSettings(XmlDoc*, XmlNode* root, DWORD f) override {
    Note("ExportSettings " + Name(root) + " " + std::to_string(f));
    return settings_answer;
  }

 private:
  void Note(const std::string& call) { calls.push_back(call); }
  static std::string Name(XmlNode* node) {
    // A null root is noted as "(none)" instead of being followed.
    return node ? win::Utf8FromWide(node->name) : std::string("(none)");
  }
  // Stops one short of the capacity and then terminates. With capacity 1 only the terminator is
  // written, and with 0 nothing is.
  static void CopyTo(WCHAR* text, DWORD capacity) {
    const char16_t kWord[] = u"слово";
    DWORD i = 0;
    for (; i + 1 < capacity && kWord[i]; ++i) text[i] = kWord[i];
    if (capacity) text[i] = 0;
  }
};

// Serves for its address: tests hand it to init and check that the same pointer is kept.
DWORD ORVEX_STDCALL NullHost(DWORD, DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD*, DWORD*) {
  return 0;
}

// Lays the words out in order and pads with zeros up to `size`; a size smaller than the words has
// no effect. Words({0, 3}, 23) gives 8 bytes of words and 15 zeros, one byte short of a task
// request.
std::vector<std::uint8_t> Words(std::initializer_list<DWORD> words, std::size_t size = 0) {
  std::vector<std::uint8_t> bytes(std::max(size, words.size() * 4));
  std::size_t i = 0;
  for (DWORD w : words) std::memcpy(bytes.data() + 4 * i++, &w, 4);
  return bytes;
}

// One dispatch: code, module id, the input (null when `no_input`), the
// output's capacity (none when -1), a result word or none, the status and
// the operation reached ("" for none).
struct Case {
  const char* what;
  DWORD code;
  DWORD module_id;
  std::vector<std::uint8_t> in;
  // These rows have an empty `in`, so the length passed with the null pointer is 0.
  bool no_input;
  // With -1 both the output pointer and the length pointer are null.
  long out_capacity;
  bool with_result;
  DWORD status;
  // Compared with the whole list of calls, so a second operation or a differing argument fails the
  // row as well.
  const char* slot;
};

// Rows often come in pairs around a limit, such as 647 and 648 bytes for the info block, or 13 and
// 14 for a text (12 bytes of head and one character). Rows that wrap pick an offset and length
// whose 32-bit sum is small: 0xFFFFFFF0 + 0x20 gives 0x10, which looks as if it lay inside the 64
// bytes, so the bounds check must not rely on that sum. Codes outside the known ranges answer 7
// even with a foreign id, so the range is checked before the id.
std::vector<Case> DispatchCases() {
  const auto w = [](std::initializer_list<DWORD> words, std::size_t size = 0) { return Words(words, size); };
  // Only its length counts; the test passes the address of NullHost in place of these bytes.
  std::vector<std::uint8_t> callback(sizeof(ServiceHostCallback));
  return {
      {"below the framework's range", 0xFFFF, kId, {}, true, -1, true, 7, ""},
      {"0x1FFFF before the id", 0x1FFFF, kOther, {}, true, -1, true, 7, ""},
      {"0x3FFFF before the id", 0x3FFFF, kOther, {}, true, -1, true, 7, ""},
      {"UI codes", 0x20001, kId, {}, true, -1, true, 7, ""},
      {"module code, other id", 0x30000, kOther, {}, true, -1, true, 11, ""},
      {"framework code, other id", MOD_QUERY, kOther, {}, true, -1, true, 11, ""},
      {"module code", 0x30001, kId, w({1, 2}), false, 16, true, 0x55, "ModuleIoctl 77 88 196609 8"},
      {"query without result", MOD_QUERY, kId, {}, true, -1, false, 8, ""},
      {"query", MOD_QUERY, kId, {}, true, -1, true, 0, ""},
      {"init, 4-byte address", MOD_INIT, kId, w({0}), false, 8, true, 8, ""},
      {"init, no input", MOD_INIT, kId, {}, true, 8, true, 8, ""},
      {"init, reply of 7", MOD_INIT, kId, callback, false, 7, true, 5, ""},
      {"init", MOD_INIT, kId, callback, false, 8, true, 0, "Init"},
      {"request stop", MOD_REQUEST_STOP, kId, {}, true, -1, false, 0, "RequestStop"},
      {"uninit, 3 bytes", MOD_UNINIT, kId, {0x10, 0x27, 0}, false, -1, false, 8, ""},
      {"uninit", MOD_UNINIT, kId, w({10000}), false, -1, false, 0, "Uninit 10000"},
      {"uninit, no input", MOD_UNINIT, kId, {}, true, -1, false, 8, ""},
      {"start", MOD_START, kId, {}, true, -1, false, 0, "Start"},
      {"refresh", MOD_REFRESH, kId, w({5}), false, -1, false, 0, "Refresh 5"},
      {"enable, 4 bytes", MOD_ENABLE, kId, w({1}), false, -1, false, 8, ""},
      {"enable", MOD_ENABLE, kId, w({1, 2}), false, -1, false, 0, "Enable 1 2 77 88"},
      {"query option, no result", MOD_QUERY_OPTION, kId, w({1}), false, 8, false, 8, ""},
      {"query option answered", MOD_QUERY_OPTION, kId, w({1}), false, 8, true, 0, "QueryOption 1"},
      {"query option not answered", MOD_QUERY_OPTION, kId, w({2}), false, 8, true, 10, "QueryOption 2"},
      {"state, no result", MOD_GET_STATE, kId, {}, true, -1, false, 8, ""},
      {"state", MOD_GET_STATE, kId, {}, true, -1, true, 0, "GetState"},
      {"run now", MOD_RUN_NOW, kId, w({2}), false, -1, false, 0, "RunNow 2 77 88"},
      {"info, 647 bytes", MOD_GET_INFO, kId, {}, true, 647, false, 5, ""},
      {"info", MOD_GET_INFO, kId, {}, true, 648, false, 0, "GetInfo"},
      {"text, no input", MOD_GET_TEXT, kId, {}, true, 14, false, 8, ""},
      {"text, 13 bytes", MOD_GET_TEXT, kId, w({1}), false, 13, false, 5, ""},
      {"text answered", MOD_GET_TEXT, kId, w({1}), false, 14, false, 0, "GetText 1"},
      {"text not answered", MOD_GET_TEXT, kId, w({2}), false, 40, false, 16, "GetText 2"},
      {"task, 23 bytes", MOD_RUN_TASK, kId, w({0, 3}, 23), false, -1, false, 8, ""},
      {"task without text", MOD_RUN_TASK, kId, w({0, 3, 4, 0, 0, 6}), false, -1, false, 0, "RunTask 3 4 6"},
      {"task text past the input", MOD_RUN_TASK, kId, w({0, 3, 4, 24, 1, 6}), false, -1, false, 8, ""},
      {"task text offset wraps", MOD_RUN_TASK, kId, w({0, 3, 4, 0xFFFFFFF0u, 0x20, 6}, 64), false, -1, false, 8, ""},
      {"refresh2", MOD_REFRESH2, kId, w({9}), false, -1, false, 0, "Refresh2 9"},
      {"shutdown, no result", MOD_QUERY_SHUTDOWN, kId, w({1}), false, -1, false, 8, ""},
      {"shutdown", MOD_QUERY_SHUTDOWN, kId, w({1}), false, -1, true, 0, "QueryShutdown 1"},
      {"value, 16 bytes", MOD_QUERY_VALUE, kId, w({0, 0, 0, 0}), false, -1, true, 8, ""},
      {"value past the input", MOD_QUERY_VALUE, kId, w({0, 21, 0, 0, 0}), false, -1, true, 8, ""},
      {"comm item, no result", MOD_COMM_ITEM, kId, {}, true, 64, false, 8, ""},
      {"comm item, not a document", MOD_COMM_ITEM, kId, w({1, 2, 3}), false, 64, true, 0, ""},
      {"notify", MOD_NOTIFY, kId, w({4}), false, -1, false, 0, "Notify 4"},
      {"get settings, 135 bytes", MOD_GET_SETTINGS, kId, w({0}, 135), false, 512, false, 8, ""},
      {"get settings refused", MOD_GET_SETTINGS, kId, w({0}, 136), false, 512, false, 14, "GetSettings PLUGIN_SETTINGS"},
      {"set settings, 143 bytes", MOD_SET_SETTINGS, kId, w({0}, 143), false, -1, false, 8, ""},
      {"set settings text past the input", MOD_SET_SETTINGS, kId,
       [] { auto b = Words({0}, 150); DWORD o = 144, l = 7; std::memcpy(&b[136], &o, 4); std::memcpy(&b[140], &l, 4); return b; }(),
       false, -1, false, 8, ""},
      {"set settings offset wraps", MOD_SET_SETTINGS, kId,
       [] { auto b = Words({0}, 150); DWORD o = 0xFFFFFFFFu, l = 2; std::memcpy(&b[136], &o, 4); std::memcpy(&b[140], &l, 4); return b; }(),
       false, -1, false, 8, ""},
      {"set settings, no text", MOD_SET_SETTINGS, kId, w({0}, 144), false, -1, false, 14, ""},
      {"settings changed", MOD_SETTINGS_CHANGED, kId, {}, true, -1, false, 0, "SettingsChanged"},
      {"info2, 647 bytes", MOD_GET_INFO2, kId, {}, true, 647, false, 5, ""},
      {"info2", MOD_GET_INFO2, kId, {}, true, 700, false, 0, "GetInfo2"},
      {"export, 7 bytes", MOD_EXPORT_SETTINGS, kId, w({0}, 7), false, 512, false, 8, ""},
      {"export refused", MOD_EXPORT_SETTINGS, kId, w({0, 3}), false, 512, false, 14, "ExportSettings PLUGIN_SETTINGS 3"},
      {"import, 15 bytes", MOD_IMPORT_SETTINGS, kId, w({0}, 15), false, -1, false, 8, ""},
      {"import text past the input", MOD_IMPORT_SETTINGS, kId, w({0, 1, 16, 1}), false, -1, false, 8, ""},
      {"import offset wraps", MOD_IMPORT_SETTINGS, kId, w({0, 1, 0xFFFFFFF8u, 0x10}, 32), false, -1, false, 8, ""},
      {"after the last framework code", 0x10018, kId, {}, true, -1, true, 7, ""},
  };
}

TEST(ServiceModuleDispatch, EveryRowChecksItsArgumentsAndReachesItsSlot) {
  for (const Case& c : DispatchCases()) {
    SCOPED_TRACE(c.what);
    // A new probe for each row, so `calls` holds that row's operation and nothing from the row
    // before.
    CProbeModule module;
    std::vector<std::uint8_t> in = c.in;
    const void* in_pointer = c.no_input ? nullptr : in.data();
    // For init the input pointer is itself the callback and the length is the size of a pointer;
    // nothing is read through it. The 4-byte row does not match that size and keeps its plain
    // bytes, to be refused.
    if (c.code == MOD_INIT && !c.no_input && in.size() == sizeof(ServiceHostCallback))
      in_pointer = reinterpret_cast<const void*>(&NullHost);
    // At least one byte even without an output, and filled with 0xCC so that a write to the first
    // byte can be seen.
    std::vector<std::uint8_t> out(c.out_capacity > 0 ? c.out_capacity : 1, 0xCC);
    DWORD out_length = c.out_capacity > 0 ? static_cast<DWORD>(c.out_capacity) : 0;
    DWORD result = 0xEEEE;
    DWORD status = module.Control(c.module_id, kPid, kTid, c.code, in_pointer, static_cast<DWORD>(in.size()),
                                  c.out_capacity >= 0 ? out.data() : nullptr,
                                  c.out_capacity >= 0 ? &out_length : nullptr, c.with_result ? &result : nullptr);
    EXPECT_EQ(status, c.status);
    if (*c.slot)
      EXPECT_EQ(module.calls, std::vector<std::string>{c.slot});
    else
      EXPECT_TRUE(module.calls.empty()) << module.calls[0];
    if (status == kStatusOk) {
      if (c.code == MOD_QUERY) { EXPECT_EQ(result, 1u); }
      if (c.code == MOD_GET_STATE) { EXPECT_EQ(result, 3u); }
      if (c.code == MOD_QUERY_SHUTDOWN) { EXPECT_EQ(result, 1u); }  // the default
      // The table's only row with status 0 here sends bytes that are no document: the call
      // succeeds, but result 0 says that no item was handled.
      if (c.code == MOD_COMM_ITEM) { EXPECT_EQ(result, 0u); }
    }
    if (status == kStatusBufferTooSmall && c.code != MOD_INIT) {
      EXPECT_EQ(out[0], 0xCC);  // nothing written
    }
  }
}

TEST(ServiceModuleDispatch, OrvexIoctlAnswers14WithoutAModuleObject) {
  // The exported entry looks up the current module object, so this test needs a program in which
  // no probe is alive yet.
  ASSERT_EQ(GetServiceModuleInstance(), nullptr);
  DWORD result = 0;
  EXPECT_EQ(OrvexIoctl(kId, 0, 0, MOD_QUERY, nullptr, 0, nullptr, nullptr, &result), kStatusNotInitialised);
  {
    CProbeModule module;
    EXPECT_EQ(GetServiceModuleInstance(), &module);
    EXPECT_EQ(OrvexIoctl(kId, 0, 0, MOD_QUERY, nullptr, 0, nullptr, nullptr, &result), kStatusOk);
    EXPECT_EQ(result, 1u);
  }
  // The probe went out of scope, and its destruction took it out of the lookup again.
  EXPECT_EQ(OrvexIoctl(kId, 0, 0, MOD_QUERY, nullptr, 0, nullptr, nullptr, &result), kStatusNotInitialised);
}

TEST(ServiceModuleDispatch, InitKeepsTheCallbackAndRepliesWithItsSize) {
  CProbeModule module;
  // Filled with other values first, so the 8 and the 0 below must have been written by init.
  InitReply reply{0xFFFF, 0xFFFF};
  DWORD length = sizeof(reply);
  ASSERT_EQ(module.Control(kId, 0, 0, MOD_INIT, reinterpret_cast<const void*>(&NullHost), sizeof(ServiceHostCallback),
                           &reply, &length, nullptr),
            kStatusOk);
  EXPECT_EQ(reply.size, 8u);
  EXPECT_EQ(reply.status_block_size, 0u);
  EXPECT_EQ(module.host_callback(), &NullHost);
  // Init also sets the program-wide callback and module id, which are read here without going
  // through the object.
  EXPECT_EQ(HostCallback(), &NullHost);
  EXPECT_EQ(HostModuleId(), kId);
}

TEST(ServiceModuleDispatch, GetTextReplyHasItsHeadAndABoundedText) {
  CProbeModule module;
  const DWORD kind = 1;
  std::vector<std::uint8_t> out(14, 0xCC);
  DWORD length = 14;
  ASSERT_EQ(module.Control(kId, 0, 0, MOD_GET_TEXT, &kind, 4, out.data(), &length, nullptr), kStatusOk);
  EXPECT_EQ(module.text_capacity, 1u);  // room for the terminator only
  // Three words come before the text, the last being 12, the byte at which the text begins; 42 is
  // the value set by the probe.
  EXPECT_EQ(InputWord(out.data(), 0), 12u);
  EXPECT_EQ(InputWord(out.data(), 1), 42u);
  EXPECT_EQ(InputWord(out.data(), 2), 12u);
  EXPECT_EQ(out[12], 0);
  EXPECT_EQ(length, 14u);  // not changed
  // 44 bytes less the 12 of the head leave 32, room for 16 characters.
  std::vector<std::uint8_t> wide(12 + 2 * 16);
  length = static_cast<DWORD>(wide.size());
  ASSERT_EQ(module.Control(kId, 0, 0, MOD_GET_TEXT, &kind, 4, wide.data(), &length, nullptr), kStatusOk);
  EXPECT_EQ(module.text_capacity, 16u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide.data() + 12)), u"слово");
}

TEST(ServiceModuleDispatch, RunTaskParsesTheDocumentOrMakesAnEmptyOneForTheAction) {
  CProbeModule module;
  // Offset and length are both 0, so no text is sent and the document is made from the module's
  // own id and the action in the second word.
  const std::vector<std::uint8_t> empty = Words({0, 3, 4, 0, 0, 6});
  ASSERT_EQ(module.Control(kId, 0, 0, MOD_RUN_TASK, empty.data(), 24, nullptr, nullptr, nullptr), kStatusOk);
  EXPECT_EQ(module.task_module, kId);
  EXPECT_EQ(module.task_action, 3u);

  // Another module id and another action than the request's own words, to show which of the two
  // the probe gets to see.
  XmlDoc* task = TaskDocCreate(ModuleId("ORXP"), 9, u"описание", nullptr);
  char text[512];
  std::uint32_t size = sizeof(text);
  ASSERT_EQ(XmlDocWrite(task, nullptr, text, &size), 0);
  XmlDocFree(task);
  // The size reported by the writer includes the terminator. Leaving it out sends a text bounded
  // by its length alone.
  const DWORD text_length = size - 1;
  // Six words make 24 bytes, so the text appended next begins at offset 24.
  std::vector<std::uint8_t> in = Words({0, 3, 4, 24, text_length, 6});
  in.insert(in.end(), text, text + text_length);
  ASSERT_EQ(module.Control(kId, 0, 0, MOD_RUN_TASK, in.data(), static_cast<DWORD>(in.size()), nullptr, nullptr,
                           nullptr),
            kStatusOk);
  // A document that parses keeps its own id and action; the 3 in the request does not replace
  // them.
  EXPECT_EQ(module.task_module, ModuleId("ORXP"));
  EXPECT_EQ(module.task_action, 9u);

  // A text that does not parse: an empty document for the caller's action.
  in = Words({0, 5, 4, 24, 3, 6});
  in.insert(in.end(), {'x', 'y', 'z'});
  ASSERT_EQ(module.Control(kId, 0, 0, MOD_RUN_TASK, in.data(), static_cast<DWORD>(in.size()), nullptr, nullptr,
                           nullptr),
            kStatusOk);
  EXPECT_EQ(module.task_module, kId);
  EXPECT_EQ(module.task_action, 5u);
}

TEST(ServiceModuleDispatch, QueryValuePassesTheDataAtItsOffsets) {
  CProbeModule module;
  // Five words fill 20 bytes, so offset 20 points at "ab" and offset 22 at "cd"; 7 and 8 are
  // passed on as they are.
  std::vector<std::uint8_t> in = Words({0, 20, 22, 7, 8});
  in.insert(in.end(), {'a', 'b', 'c', 'd'});
  DWORD result = 0;
  ASSERT_EQ(module.Control(kId, 0, 0, MOD_QUERY_VALUE, in.data(), 24, nullptr, nullptr, &result), kStatusOk);
  EXPECT_EQ(module.calls.back(), "QueryValue ab cd 7 8");
  EXPECT_EQ(result, 9u);
}

// Makes the request text of a comm item under an id other than the probe's. CommDocWrite reports
// success as 1, where XmlDocWrite reports it as 0; the returned string leaves out the terminator
// counted in the size.
std::string CommRequest(const char16_t* name) {
  CommDoc* doc = CommDocCreate(name, ModuleId("CCPl"));
  char text[512];
  std::uint32_t size = sizeof(text);
  EXPECT_EQ(CommDocWrite(doc, text, &size), 1);
  CommDocFree(doc);
  return std::string(text, size - 1);
}

TEST(ServiceModuleDispatch, CommItemAnswersForTheSameItemFromThisModule) {
  CProbeModule module;
  const std::string request = CommRequest(u"GET_STATUS");
  char out[512];
  DWORD length = sizeof(out);
  DWORD result = 0;
  ASSERT_EQ(module.Control(kId, kPid, kTid, MOD_COMM_ITEM, request.data(), static_cast<DWORD>(request.size()), out,
                           &length, &result),
            kStatusOk);
  EXPECT_EQ(module.calls.back(), "HandleCommItem GET_STATUS 77 88");
  EXPECT_EQ(result, 1u);
  WCHAR name[65];
  // Capacity in characters, terminator included; it must match the size of `name`.
  std::uint32_t capacity = 65;
  CommDoc* answer = CommDocParse(out, -1, name, &capacity, 1);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(std::u16string(name), u"GET_STATUS");
  std::uint32_t value = 0;
  EXPECT_EQ(NodeGetDword(answer->doc, answer->data, u"ANSWER", &value), 1);
  EXPECT_EQ(value, 0x1234u);
  CommDocFree(answer);
  // The id in hexadecimal, one byte per letter: T is 54, D is 44, S is 53 and P is 50. The answer
  // names the probe and not the sender of the request.
  EXPECT_NE(std::string(out).find("PLUGIN=\"54445350\""), std::string::npos) << out;

  // Too small: 5 with the size needed.
  DWORD small = 10;
  // Not 0 beforehand, so the check below shows that the result is cleared even when the answer
  // does not fit.
  result = 7;
  EXPECT_EQ(module.Control(kId, 0, 0, MOD_COMM_ITEM, request.data(), static_cast<DWORD>(request.size()), out, &small,
                           &result),
            kStatusBufferTooSmall);
  EXPECT_GT(small, 10u);
  EXPECT_EQ(result, 0u);
}

TEST(ServiceModuleDispatch, SettingsGoOutAsADocumentWithTheProfileAndKey) {
  CProbeModule module;
  // With the default of false the dispatcher would answer 14 and write no document.
  module.settings_answer = true;
  GetSettingsInput in{};
  in.settings_key = 0x1234;
  // The field is filled to its last character. The probe must still get exactly this many, which
  // takes a terminator added outside the request.
  for (int i = 0; i < kProfileNameChars; ++i) in.profile[i] = u'я';  // no terminator
  char out[512];
  DWORD length = sizeof(out);
  ASSERT_EQ(module.Control(kId, 0, 0, MOD_GET_SETTINGS, &in, sizeof(in), out, &length, nullptr), kStatusOk);
  EXPECT_EQ(module.profile, std::u16string(kProfileNameChars, u'я'));
  EXPECT_EQ(module.key, 0x1234u);
  EXPECT_NE(std::string(out).find("<PLUGIN_SETTINGS>"), std::string::npos) << out;
  DWORD small = 8;
  EXPECT_EQ(module.Control(kId, 0, 0, MOD_GET_SETTINGS, &in, sizeof(in), out, &small, nullptr), kStatusBufferTooSmall);
  // The length now holds the size needed, so a caller can try again with a larger buffer.
  EXPECT_GT(small, 8u);
  length = sizeof(out);
  // The second word is handed to the module as it is and shows up as the 3 in the noted call.
  const DWORD export_in[2] = {0, 3};
  EXPECT_EQ(module.Control(kId, 0, 0, MOD_EXPORT_SETTINGS, export_in, 8, out, &length, nullptr), kStatusOk);
  EXPECT_EQ(module.calls.back(), "ExportSettings PLUGIN_SETTINGS 3");
}

TEST(ServiceModuleDispatch, SettingsComeInFromTheTextAtTheirOffset) {
  CProbeModule module;
  const std::string text = "<ROOT><NODE NAME=\"A\" VALUE=\"1\" TYPE=\"DWORD\" /></ROOT>";
  // Sized to the fixed head first; the text is appended after it, which is where text_offset
  // points.
  std::vector<std::uint8_t> in(sizeof(SetSettingsInput));
  SetSettingsInput head{};
  head.settings_key = 0x55;
  CopyString(head.profile, u"Профиль", kProfileNameChars);
  head.text_offset = sizeof(head);
  head.text_length = static_cast<DWORD>(text.size());
  std::memcpy(in.data(), &head, sizeof(head));
  in.insert(in.end(), text.begin(), text.end());
  // Status 14 stands both for a module that refuses and for a text that does not parse, so the
  // noted calls are needed to tell them apart.
  EXPECT_EQ(module.Control(kId, 0, 0, MOD_SET_SETTINGS, in.data(), static_cast<DWORD>(in.size()), nullptr, nullptr,
                           nullptr),
            kStatusNotInitialised);  // refused by the module
  module.settings_answer = true;
  EXPECT_EQ(module.Control(kId, 0, 0, MOD_SET_SETTINGS, in.data(), static_cast<DWORD>(in.size()), nullptr, nullptr,
                           nullptr),
            kStatusOk);
  EXPECT_EQ(module.calls.back(), "SetSettings ROOT");
  EXPECT_EQ(module.profile, u"Профиль");
  EXPECT_EQ(module.key, 0x55u);

  // The import head is four words, 16 bytes: the 6 goes to the module, and the text follows at
  // offset 16.
  std::vector<std::uint8_t> import = Words({0, 6, 16, static_cast<DWORD>(text.size())});
  import.insert(import.end(), text.begin(), text.end());
  EXPECT_EQ(module.Control(kId, 0, 0, MOD_IMPORT_SETTINGS, import.data(), static_cast<DWORD>(import.size()), nullptr,
                           nullptr, nullptr),
            kStatusOk);
  EXPECT_EQ(module.calls.back(), "ImportSettings ROOT 6");
  import[16] = '#';  // no longer XML
  // The probe would still accept settings, so this 14 comes from the parser: the byte at offset 16
  // was the opening bracket of the root.
  EXPECT_EQ(module.Control(kId, 0, 0, MOD_IMPORT_SETTINGS, import.data(), static_cast<DWORD>(import.size()), nullptr,
                           nullptr, nullptr),
            kStatusNotInitialised);
}

TEST(ServiceModuleInfo, TextsGoToTheirArraysAtBaseZero) {
  CProbeModule module(kInfo);
  std::vector<std::uint8_t> out(1024, 0xCC);
  DWORD length = static_cast<DWORD>(out.size());
  ASSERT_EQ(module.Control(kId, 0, 0, MOD_GET_INFO, nullptr, 0, out.data(), &length, nullptr), kStatusOk);
  auto* block = reinterpret_cast<ModuleInfoBlock*>(out.data());
  EXPECT_EQ(block->size, 648u);
  EXPECT_EQ(block->base, 0u);
  // The reply holds positions relative to its own start, with base 0; the block is rebased to
  // where it now lies before the texts are looked up.
  ASSERT_TRUE(RebaseModuleInfo(block, length));
  // String A goes to array B, string B to array A. This program has no
  // strings 2 and 3, so entry 0's texts are empty.
  EXPECT_EQ(std::u16string(ModuleInfoText(block, 80 + 7)), u"А");
  EXPECT_EQ(std::u16string(ModuleInfoText(block, 7)), u"Бв");
  EXPECT_EQ(std::u16string(ModuleInfoText(block, 80)), u"");
  // Index 1 has no entry in the table and gives null, unlike index 80, whose entry exists with an
  // empty text.
  EXPECT_EQ(ModuleInfoText(block, 1), nullptr);
  // 648 + 2 + 2 (entry 0) + 4 ("А") + 6 ("Бв").
  EXPECT_EQ(length, 662u);
  // The bytes used may not pass the output length less 2.
  DWORD tight = 663;
  // 663 less 2 is 661, one below the 662 bytes used; 664 leaves exactly enough.
  EXPECT_EQ(module.Control(kId, 0, 0, MOD_GET_INFO, nullptr, 0, out.data(), &tight, nullptr), kStatusBufferTooSmall);
  tight = 664;
  EXPECT_EQ(module.Control(kId, 0, 0, MOD_GET_INFO, nullptr, 0, out.data(), &tight, nullptr), kStatusOk);
  EXPECT_EQ(tight, 662u);
}

TEST(ServiceModuleInfo, NoTableAnswersTheEmptyHead) {
  CProbeModule module;
  // Just the head with no room for texts, filled with 0xCC so that the zeros below must have been
  // written.
  std::vector<std::uint8_t> out(648, 0xCC);
  DWORD length = 648;
  ASSERT_EQ(module.Control(kId, 0, 0, MOD_GET_INFO2, nullptr, 0, out.data(), &length, nullptr), kStatusOk);
  EXPECT_EQ(length, 648u);
  EXPECT_EQ(InputWord(out.data(), 0), 648u);
  // Words 2 to 161 are the two arrays of 80 texts: 8 bytes and 160 words of 4 make the 648.
  for (int i = 2; i < 162; ++i) EXPECT_EQ(InputWord(out.data(), i), 0u);
}

// Names one file in both forms: File for the checks on disk, and Windows for exeProc, which takes
// a Windows path.
class ExeProcTest : public RootedTest {
 protected:
  std::string File() const { return Path("setup.xml"); }
  std::u16string Windows() const { return win::LinuxToWindowsPath(File()); }
};

TEST_F(ExeProcTest, RunsTheSetupStepAndWritesTheDocumentBack) {
  std::vector<std::string> calls;
  g_setup_calls = &calls;
  // exeProc takes no module argument, so the probe has to exist before the call; it supplies
  // TestSetup and the id written to the document.
  CProbeModule module;
  ASSERT_TRUE(WriteFileBytes(File(), "<SETUP />"));
  EXPECT_EQ(exeProc(SETUP_INSTALL, Windows().c_str()), 0u);
  EXPECT_EQ(calls, std::vector<std::string>{"setup 3"});
  const std::string saved = ReadFileBytes(File());
  // The file began as a bare element, so both the id and the DONE node were added during the run.
  EXPECT_NE(saved.find("ID=\"54445350\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("NAME=\"DONE\" VALUE=\"3\""), std::string::npos) << saved;
  // Written back whatever the step answered.
  EXPECT_EQ(exeProc(SETUP_ROLLBACK, Windows().c_str()), 3010u);
  EXPECT_NE(ReadFileBytes(File()).find("NAME=\"DONE\" VALUE=\"5\""), std::string::npos);
  g_setup_calls = nullptr;
}

TEST_F(ExeProcTest, ADocumentThatCannotBeOpenedAnswers107AndStaysAsItWas) {
  std::vector<std::string> calls;
  g_setup_calls = &calls;
  CProbeModule module;
  EXPECT_EQ(exeProc(SETUP_INSTALL, Windows().c_str()), kSetupNoDocument);  // missing
  // A missing file is not created by the failed call.
  EXPECT_FALSE(std::filesystem::exists(File()));
  ASSERT_TRUE(WriteFileBytes(File(), "not <xml"));
  EXPECT_EQ(exeProc(SETUP_INSTALL, Windows().c_str()), kSetupNoDocument);
  EXPECT_EQ(ReadFileBytes(File()), "not <xml");
  // Neither failure got as far as the setup step, so a module never sees a document that could not
  // be read.
  EXPECT_TRUE(calls.empty());
  g_setup_calls = nullptr;
}

}  // namespace
}  // namespace orvex
