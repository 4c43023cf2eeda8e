// The UI module's dispatcher, its panel description and task documents.
#include "common/ui/ui_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "common/resource_chain.h"
#include "platform/modules.h"
#include "platform/text.h"

namespace orvex {
namespace {

constexpr DWORD kId = ModuleId("CCPl");
constexpr DWORD kOther = ModuleId("XXXX");

// had_out starts as true, so finding it false later proves that the host was called and got
// neither an output buffer nor a length.
struct HelpCall {
  int calls = 0;
  DWORD module_id = 0, code = 0;
  std::vector<std::uint8_t> in;
  bool had_out = true;
};
// Global because the host callback has no context argument. No test resets it: a new test that
// asks for help after UI_INIT would upset the counts expected in HelpAsksTheHostWithTheFileName
// when it runs earlier in the same process.
HelpCall g_help;

// The input bytes are copied, since the buffer belongs to the caller and need not live past this
// call.
DWORD ORVEX_STDCALL RecordingHost(DWORD module_id, DWORD, DWORD, DWORD code, const void* in, DWORD in_length,
                                  void* out, DWORD* out_length, DWORD*) {
  ++g_help.calls;
  g_help.module_id = module_id;
  g_help.code = code;
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  g_help.in.assign(bytes, bytes + in_length);
  g_help.had_out = out || out_length;
  return 0;
}

// Notes each virtual call as text, with its main argument, so a test can compare the calls with
// the slot it expects. Some overrides go on to the base class to exercise its default behaviour;
// the others return a fixed value that the test can recognise.
class CProbeUi : public CUiModule {
 public:
  explicit CProbeUi(const PanelSourceRecord* source = nullptr) : CUiModule(kId, u"orvexcon.chm", source) {}
  std::vector<std::string> calls;
  DWORD edit_answer = 0;

  DWORD Init(ModuleCallback callback) override {
    calls.push_back("Init");
    return CUiModule::Init(callback);
  }
  void Release() override { calls.push_back("Release"); }
  void SetWindows(HWND panel, HWND main) override {
    calls.push_back("SetWindows " + std::to_string(panel) + " " + std::to_string(main));
    CUiModule::SetWindows(panel, main);
  }
  void GetPanelDescription(PanelDescription* d) override {
    calls.push_back("GetPanelDescription");
    CUiModule::GetPanelDescription(d);
  }
  DWORD OnButton(DWORD b) override {
    calls.push_back("OnButton " + std::to_string(b));
    return 4;
  }
  DWORD EditTaskParams(DWORD action, XmlDoc* task) override {
    calls.push_back("EditTaskParams " + std::to_string(action));
    // The document is changed only when the answer is nonzero, so an answer of 0 stands for an
    // edit that was given up.
    if (edit_answer) TaskDocSetDescription(task, u"изменено");
    return edit_answer;
  }
  void OnStatusChanged() override { calls.push_back("OnStatusChanged"); }
  DWORD QueryClose(DWORD a) override {
    calls.push_back("QueryClose " + std::to_string(a));
    return CUiModule::QueryClose(a);
  }
  void ShowHelp(DWORD context) override {
    calls.push_back("ShowHelp " + std::to_string(context));
    CUiModule::ShowHelp(context);
  }
  DWORD ControlEx(DWORD, DWORD, DWORD code, const void*, DWORD, void*, DWORD*, DWORD*) override {
    calls.push_back("ControlEx " + std::to_string(code));
    return 0x66;
  }
};

// The DESCRIPTION of a written task document.
std::u16string DescriptionOf(const char* text) {
  // Gives "(none)" when the text is no task document. The description must fit in 64 units with
  // its terminator; the buffer starts zeroed, so a failed read comes back as an empty string.
  XmlNode* data = nullptr;
  std::uint32_t id = 0, action = 0;
  XmlDoc* task = TaskDocParse(text, -1, &id, &action, &data);
  if (!task) return u"(none)";
  char16_t description[64] = {};
  std::uint32_t capacity = 64;
  XmlNode* item = XmlPathFind(task, XmlDocRoot(task), u"SCHEDULED_TASK", kXmlFind);
  XmlNodeGetAttr(task, item, u"DESCRIPTION", description, &capacity);
  XmlDocFree(task);
  return description;
}

// One request and what must come of it. The input is given in 4-byte words, and an empty slot
// means that no virtual method may be reached.
struct Case {
  const char* what;
  DWORD code;
  DWORD module_id;
  std::vector<DWORD> in;  // empty: no input
  DWORD out_capacity;     // 0: no output
  bool with_result;
  DWORD status;
  const char* slot;
};

TEST(UiModuleDispatch, EveryCodeChecksItsArgumentsAndReachesItsSlot) {
  // The rows also fix the order of the checks: 0x30000 with a foreign id gives 7 and not 11, so
  // the code's range is tested before the id. In the task rows the third word is the text's offset
  // and the fourth its length. Offset 16 and length 1 end at 17, past the 16 bytes given; offset
  // 0xFFFFFFFF plus 2 wraps to 1 in 32 bits and must be refused all the same. ControlEx 262145 is
  // 0x40001 in decimal, and 1128484972 is the value of kId.
  const std::vector<Case> cases = {
      {"kernel codes", 0x10001, kId, {}, 0, true, 7, ""},
      {"module codes before the id", 0x30000, kOther, {}, 0, true, 7, ""},
      {"0x2FFFF", 0x2FFFF, kId, {}, 0, true, 7, ""},
      {"0x4FFFF", 0x4FFFF, kId, {}, 0, true, 7, ""},
      {"UI code, other id", UI_QUERY, kOther, {}, 0, true, 11, ""},
      {"private code, other id", 0x40001, kOther, {}, 0, true, 11, ""},
      {"private code", 0x40001, kId, {}, 0, true, 0x66, "ControlEx 262145"},
      {"query without result", UI_QUERY, kId, {}, 0, false, 8, ""},
      {"query", UI_QUERY, kId, {}, 0, true, 0, ""},
      {"init, 4-byte address", UI_INIT, kId, {0}, 0, false, 8, ""},
      {"release", UI_RELEASE, kId, {}, 0, false, 0, "Release"},
      {"status changed", UI_STATUS_CHANGED, kId, {}, 0, false, 0, "OnStatusChanged"},
      {"windows, 4 bytes", UI_SET_WINDOWS, kId, {5}, 0, false, 8, ""},
      {"windows", UI_SET_WINDOWS, kId, {5, 6}, 0, false, 0, "SetWindows 5 6"},
      {"panel, 1,000 bytes", UI_GET_PANEL_DESCRIPTION, kId, {}, 1000, false, 5, ""},
      {"panel", UI_GET_PANEL_DESCRIPTION, kId, {}, 1416, false, 0, "GetPanelDescription"},
      {"0x20005", 0x20005, kId, {}, 0, true, 7, ""},
      {"button, no result", UI_BUTTON, kId, {2}, 0, false, 8, ""},
      {"button", UI_BUTTON, kId, {2}, 0, true, 0, "OnButton 2"},
      {"close, no input", UI_QUERY_CLOSE, kId, {}, 0, true, 8, ""},
      {"close", UI_QUERY_CLOSE, kId, {3}, 0, true, 0, "QueryClose 3"},
      {"task, 12 bytes", UI_EDIT_TASK_PARAMS, kId, {16, 1, 0}, 0, true, 8, ""},
      {"task, no result", UI_EDIT_TASK_PARAMS, kId, {16, 1, 0, 0}, 0, false, 8, ""},
      {"task text past the input", UI_EDIT_TASK_PARAMS, kId, {16, 1, 16, 1}, 0, true, 8, ""},
      {"task text offset wraps", UI_EDIT_TASK_PARAMS, kId, {16, 1, 0xFFFFFFFFu, 2, 0}, 0, true, 8, ""},
      {"task, new document", UI_EDIT_TASK_PARAMS, kId, {16, 1, 0, 0}, 0, true, 0, "EditTaskParams 1"},
      {"help with context", UI_HELP, kId, {9}, 0, false, 0, "ShowHelp 9"},
      {"help without input", UI_HELP, kId, {}, 0, false, 0, "ShowHelp 1128484972"},
      {"after help", 0x2000B, kId, {}, 0, true, 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new module for each row keeps the calls of one row out of the next.
    CProbeUi module;
    // At least one byte is allocated, so out[0] exists in rows without output too; the 0xCC fill
    // shows whether something was written.
    std::vector<std::uint8_t> out(c.out_capacity ? c.out_capacity : 1, 0xCC);
    DWORD out_length = c.out_capacity;
    // A start value no row expects, so a result that was never set cannot pass for 1 or 4.
    DWORD result = 0xEEEE;
    DWORD status = module.Control(c.module_id, 1, 2, c.code, c.in.empty() ? nullptr : c.in.data(),
                                  static_cast<DWORD>(c.in.size() * 4), c.out_capacity ? out.data() : nullptr,
                                  c.out_capacity ? &out_length : nullptr, c.with_result ? &result : nullptr);
    EXPECT_EQ(status, c.status);
    if (*c.slot) {
      EXPECT_EQ(module.calls, std::vector<std::string>{c.slot});
    } else {
      // The streamed calls[0] is evaluated only if the check fails, and then the vector has an
      // element.
      EXPECT_TRUE(module.calls.empty()) << module.calls[0];
    }
    if (c.code == UI_QUERY && status == 0) {
      EXPECT_EQ(result, 1u);
    }
    if (c.code == UI_BUTTON && status == 0) {
      EXPECT_EQ(result, 4u);
    }
    if (status == kStatusBufferTooSmall) {
      EXPECT_EQ(out[0], 0xCC);  // nothing written
    }
  }
}

TEST(UiModule, InitTakesTheHandlesOfTheModuleState) {
  SetResourceInstance(win::GetModuleHandleW(nullptr));
  CProbeUi module;
  // The function's address is itself the input pointer, not the address of a variable holding it;
  // the length only states the size of a pointer. Host_callback() must come back as this same
  // address.
  ASSERT_EQ(module.Control(kId, 0, 0, UI_INIT, reinterpret_cast<const void*>(&RecordingHost),
                           sizeof(ModuleCallback), nullptr, nullptr, nullptr),
            kStatusOk);
  EXPECT_EQ(module.host_callback(), &RecordingHost);
  EXPECT_EQ(module.resource_instance(), win::GetModuleHandleW(nullptr));
  EXPECT_EQ(module.module_instance(), win::GetModuleHandleW(nullptr));
}

TEST(UiModule, HelpAsksTheHostWithTheFileName) {
  CProbeUi module;
  // Before UI_INIT there is no host to ask, and the request must be dropped without a crash.
  module.Control(kId, 0, 0, UI_HELP, nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(g_help.calls, 0);  // no callback yet
  module.Control(kId, 0, 0, UI_INIT, reinterpret_cast<const void*>(&RecordingHost), sizeof(ModuleCallback),
                 nullptr, nullptr, nullptr);
  module.Control(kId, 0, 0, UI_HELP, nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_EQ(g_help.calls, 1);
  EXPECT_EQ(g_help.code, UI_HOST_HELP);
  EXPECT_EQ(g_help.module_id, kId);
  EXPECT_FALSE(g_help.had_out);
  // Three header words make 12 bytes; the name is 12 characters plus a terminator, 13 units of 2
  // bytes, so 38 bytes in all.
  ASSERT_EQ(g_help.in.size(), 12u + 2 * 13);
  EXPECT_EQ(InputWord(g_help.in.data(), 0), 12u);
  EXPECT_EQ(InputWord(g_help.in.data(), 1), kId);  // the context is the module id
  // Agrees with the offset at which the name is read below.
  EXPECT_EQ(InputWord(g_help.in.data(), 2), 12u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(g_help.in.data() + 12)), u"orvexcon.chm");
}

TEST(UiModule, DefaultPanelHidesEveryButtonAndTheSwitch) {
  CProbeUi module;
  PanelDescription description;
  // With every byte set to 0xCC first, the comparison of the whole structure also catches a field
  // that the module leaves unwritten.
  std::memset(&description, 0xCC, sizeof(description));
  DWORD length = sizeof(description);
  ASSERT_EQ(module.Control(kId, 0, 0, UI_GET_PANEL_DESCRIPTION, nullptr, 0, &description, &length, nullptr),
            kStatusOk);
  PanelDescription expected{};
  for (auto& flags : expected.button_flags) flags = 1;
  expected.panel_flags = 1;
  EXPECT_EQ(std::memcmp(&description, &expected, sizeof(expected)), 0);
}

TEST(UiModule, PanelFromTheSourceRecordLoadsItsTextsAndKeepsItsOrder) {
  SetResourceInstance(win::GetModuleHandleW(nullptr));
  PanelSourceRecord source{};
  source.caption_ids[0] = 101;
  source.caption_ids[1] = 102;
  source.second_text_ids[0] = 201;
  std::uint32_t* words = reinterpret_cast<std::uint32_t*>(&source);
  // Each word gets its own index as its value, so a field copied from the wrong place shows a
  // wrong number. Words below 8 and words 10 to 13 are left out because writing them would destroy
  // the text ids set above.
  for (int i = 8; i < 105; ++i)
    if (i < 10 || i >= 14) words[i] = static_cast<std::uint32_t>(i);
  CProbeUi module(&source);
  module.Control(kId, 0, 0, UI_INIT, reinterpret_cast<const void*>(&RecordingHost), sizeof(ModuleCallback), nullptr,
                 nullptr, nullptr);
  std::vector<std::uint8_t> out(1416, 0xCC);
  DWORD length = 1416;
  ASSERT_EQ(module.Control(kId, 0, 0, UI_GET_PANEL_DESCRIPTION, nullptr, 0, out.data(), &length, nullptr), kStatusOk);
  // Offsets are in bytes; the captions lie 128 bytes apart, which is 64 UTF-16 units each.
  auto text_at = [&](std::size_t offset) { return std::u16string(reinterpret_cast<const char16_t*>(out.data() + offset)); };
  EXPECT_EQ(text_at(0), u"Проверить");
  EXPECT_EQ(text_at(128), u"Настроить");
  // The third caption id was left at 0, which gives an empty text.
  EXPECT_EQ(text_at(256), u"");
  EXPECT_EQ(text_at(536), u"Проверка компьютера");
  EXPECT_EQ(InputWord(out.data(), 528 / 4), 8u);   // panel flags
  EXPECT_EQ(InputWord(out.data(), 532 / 4), 9u);   // second panel word
  EXPECT_EQ(InputWord(out.data(), 1048 / 4), win::GetModuleHandleW(nullptr));
  // From here the source words follow one another: output word 263 holds source word 14, word 343
  // holds 94 and word 353 holds 104, a constant distance of 249. The last one ends at byte 1416,
  // the size of the description.
  EXPECT_EQ(InputWord(out.data(), 1052 / 4), 14u);  // first button image
  EXPECT_EQ(InputWord(out.data(), 1372 / 4), 94u);  // first tree icon
  EXPECT_EQ(InputWord(out.data(), 1412 / 4), 104u);  // last action style
}

TEST(UiModule, EditingANewTaskWritesAFreshDocumentForTheModuleAndAction) {
  CProbeUi module;
  module.edit_answer = 1;
  // Text offset and length are both 0, so no document is passed in and the module has to create
  // one for action 0x1000C.
  const DWORD in[4] = {16, 0x1000C, 0, 0};
  char out[512];
  DWORD length = sizeof(out);
  DWORD result = 0;
  ASSERT_EQ(module.Control(kId, 0, 0, UI_EDIT_TASK_PARAMS, in, 16, out, &length, &result), kStatusOk);
  EXPECT_EQ(result, 1u);
  std::uint32_t doc_module = 0, doc_action = 0;
  XmlDoc* task = TaskDocParse(out, -1, &doc_module, &doc_action, nullptr);
  ASSERT_NE(task, nullptr) << out;
  EXPECT_EQ(doc_module, kId);
  EXPECT_EQ(doc_action, 0x1000Cu);
  XmlDocFree(task);
  EXPECT_EQ(DescriptionOf(out), u"изменено");

  // Too small: 5 with the size needed. No change: result 0, nothing written.
  DWORD small = 10;
  EXPECT_EQ(module.Control(kId, 0, 0, UI_EDIT_TASK_PARAMS, in, 16, out, &small, &result), kStatusBufferTooSmall);
  EXPECT_GT(small, 10u);
  // The first call left 1 here, so 0 shows that the failing call cleared it.
  EXPECT_EQ(result, 0u);
  module.edit_answer = 0;
  std::memset(out, 0x5A, sizeof(out));
  // The length goes both in and out, so the full size is set again before the buffer is reused.
  length = sizeof(out);
  EXPECT_EQ(module.Control(kId, 0, 0, UI_EDIT_TASK_PARAMS, in, 16, out, &length, &result), kStatusOk);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(out[0], 0x5A);
}

TEST(UiModule, EditingAGivenTaskDocumentReadsItAtItsOffset) {
  CProbeUi module;
  module.edit_answer = 1;
  XmlDoc* task = TaskDocCreate(kId, 7, u"было", nullptr);
  char text[512];
  std::uint32_t size = sizeof(text);
  // The size counts the terminator, so the text itself is size - 1 bytes long, which is the length
  // given in the header below.
  ASSERT_EQ(XmlDocWrite(task, nullptr, text, &size), 0);
  XmlDocFree(task);
  std::vector<std::uint8_t> in(16);
  const DWORD head[4] = {16, 7, 16, size - 1};
  std::memcpy(in.data(), head, 16);
  // The text goes in directly after the 16-byte header and without its terminator, so the module
  // has to keep to the given length.
  in.insert(in.end(), text, text + size - 1);
  char out[512];
  DWORD length = sizeof(out);
  DWORD result = 0;
  ASSERT_EQ(module.Control(kId, 0, 0, UI_EDIT_TASK_PARAMS, in.data(), static_cast<DWORD>(in.size()), out, &length,
                           &result),
            kStatusOk);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(DescriptionOf(out), u"изменено");
}

}  // namespace
}  // namespace orvex
