// A kernel-side plug-in on the framework for tests: "svc_recording.so",
// module id 'TREC' (0x54524543), file token "recording", so its texts come
// from "res_recording.dll" beside it when that exists, else from its own
// string table (string 1 "строка модуля", in the library "строка ресурсной
// библиотеки"). Load it by path; nothing else is needed beside it.
//
// Recording: each operation the framework passes on appends one line to
// "<ORVEX_ROOT>/calls-54524543.txt" (nothing without ORVEX_ROOT), in call
// order, the file opened and closed per line under one lock:
//   INIT                                 MOD_INIT (the callback was kept)
//   START                                also sends HOST_STATUS_TEXT
//                                        "Работает" and HOST_STATE_CHANGED {1}
//   REQUEST_STOP
//   UNINIT <ms>
//   REFRESH <version>
//   ENABLE <enable> <word2> pid <pid> tid <tid>
//   RUN_NOW <button> pid <pid> tid <tid>
//   GET_STATE                            answers 1
//   RUN_TASK <action> <word2> <word5> <PLUGIN of the task document, hex>
//   NOTIFY <n>
//   SETTINGS_CHANGED
//   MODULE 0x<code> pid <pid> tid <tid>  a module code (below)
//   SETUP <action>                       exeProc's set-up step; it writes
//                                        DWORD NODE "RECORDED_ACTION" into
//                                        the module's DATA and answers 0
// Numbers are decimal unless marked hex. MOD_QUERY, MOD_GET_INFO and the
// other codes the framework answers itself are not recorded. The MOD_INIT
// reply is {8, 4}.
//
// Module codes:
//   0x30001  in {u32 event, u32 key, u32 window} opened by the host: sets
//            the event, writes DWORD "FromPlugin" = 1 under the key and
//            titles the window "модуль"; out {u32 event, u32 key, u32
//            window} of its own: a set manual-reset event, the open key
//            HKLM "Software\OrvexTest\Plugin" with DWORD "Made" = 7, and a
//            window titled "окно модуля". The host closes all three.
//   0x30002  in {u32 string id}: out the string as the plug-in loads it
//            (its resource instance), UTF-16 with terminator; out length
//            set to its bytes.
//   0x30003  in {u32 host code} then that code's input: sent through the
//            host callback; out {u32 status, u32 result} then the host's
//            output, out length 8 + the host's output length.
//   0x30004  in {u32 word 3, u32 word 4} then the object's record text
//            (UTF-16, terminated): one finding reported by
//            HostReportResults (kind 10) with the infection "EICAR" and
//            the status "INFECTED"; out {u32 answer}.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "common/resource_chain.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "platform/ui/winuser.h"
#include "plugins/framework/host_services.h"
#include "plugins/framework/service_module.h"
#include "plugins/framework/setup_doc.h"
#include "tests/plugins/call_record.h"
#include "tests/plugins/host_relay.h"

namespace {

using namespace orvex;

constexpr DWORD kRecordingId = ModuleId("TREC");

void Record(const std::string& line) { testing::RecordCall(kRecordingId, line); }

std::string Format(const char* format, auto... values) {
  char line[160];
  std::snprintf(line, sizeof(line), format, values...);
  return line;
}

DWORD RecordSetup(DWORD action, SetupDoc* doc) {
  Record(Format("SETUP %u", action));
  NodeWrite(doc->doc, doc->data, u"RECORDED_ACTION", NODE_DWORD, &action, sizeof(action));
  return 0;
}

const ModuleInfoEntry kInfo[] = {
    {0, 2u, 3u},
    {5, u"текст A", u"текст B"},
    {kModuleInfoEnd, {}, {}},
};

class CRecordingModule : public CServiceModule {
 public:
  CRecordingModule() : CServiceModule(kRecordingId, u"recording", kInfo, RecordSetup) {}

  DWORD Init(ServiceHostCallback callback, InitReply* reply) override {
    DWORD status = CServiceModule::Init(callback, reply);
    reply->status_block_size = 4;
    Record("INIT");
    return status;
  }
  void Start() override {
    Record("START");
    CServiceModule::Start();
    const DWORD one = 1;
    CallHost(HOST_STATE_CHANGED, 0, 0, &one, sizeof(one), nullptr, nullptr, nullptr);
  }
  void UpdateStatusText() override {
    static const WCHAR kText[] = u"Работает";
    CallHost(HOST_STATUS_TEXT, 0, 0, kText, sizeof(kText), nullptr, nullptr, nullptr);
  }
  void RequestStop() override { Record("REQUEST_STOP"); }
  void Uninit(DWORD timeout_ms) override { Record(Format("UNINIT %u", timeout_ms)); }
  void Refresh(DWORD version) override { Record(Format("REFRESH %u", version)); }
  void Enable(DWORD enable, DWORD word2, DWORD pid, DWORD tid) override {
    Record(Format("ENABLE %u %u pid %u tid %u", enable, word2, pid, tid));
  }
  void RunNow(DWORD button, DWORD pid, DWORD tid) override {
    Record(Format("RUN_NOW %u pid %u tid %u", button, pid, tid));
  }
  DWORD GetState() override {
    Record("GET_STATE");
    return 1;
  }
  void RunTask(DWORD action, DWORD word2, DWORD word5, XmlDoc* task) override {
    WCHAR plugin[16] = {};
    XmlNode* item = XmlPathFind(task, XmlDocRoot(task), u"SCHEDULED_TASK", kXmlFind);
    std::uint32_t capacity = 16;
    XmlNodeGetAttr(task, item, u"PLUGIN", plugin, &capacity);
    std::string hex;
    for (const WCHAR* c = plugin; *c; ++c) hex.push_back(static_cast<char>(*c));
    Record(Format("RUN_TASK %u %u %u %s", action, word2, word5, hex.c_str()));
  }
  void Notify(DWORD n) override { Record(Format("NOTIFY %u", n)); }
  void SettingsChanged() override { Record("SETTINGS_CHANGED"); }

  DWORD ModuleIoctl(DWORD pid, DWORD tid, DWORD code, const void* in, DWORD in_length, void* out,
                    DWORD* out_length, DWORD*) override {
    Record(Format("MODULE 0x%X pid %u tid %u", code, pid, tid));
    switch (code) {
      case 0x30001: return UseHostObjects(in, in_length, out, out_length);
      case 0x30002: return LoadText(in, in_length, out, out_length);
      case 0x30003: return RelayToHost(pid, tid, in, in_length, out, out_length);
      case 0x30004: return ReportFinding(pid, in, in_length, out, out_length);
      default: return kStatusNotHandled;
    }
  }

 private:
  static DWORD ReportFinding(DWORD pid, const void* in, DWORD in_length, void* out, DWORD* out_length) {
    if (!in || in_length < 10 || !out || !out_length || *out_length < 4) return kStatusBadArgument;
    std::u16string object;
    for (DWORD at = 8; at + 1 < in_length; at += 2) {
      char16_t c;
      std::memcpy(&c, static_cast<const std::uint8_t*>(in) + at, 2);
      if (!c) break;
      object.push_back(c);
    }
    const ResultItem item{object.c_str(), u"EICAR", u"%INFECTED=1", -1, {}};
    const DWORD answer = HostReportResults(pid, &item, 1, 10, InputWord(in, 0), InputWord(in, 1));
    std::memcpy(out, &answer, 4);
    *out_length = 4;
    return kStatusOk;
  }
  static DWORD UseHostObjects(const void* in, DWORD in_length, void* out, DWORD* out_length) {
    if (!in || in_length < 12 || !out || !out_length || *out_length < 12) return kStatusBadArgument;
    const DWORD event = InputWord(in, 0), key = InputWord(in, 1), window = InputWord(in, 2);
    win::SetEvent(event);
    const DWORD one = 1;
    win::RegSetValueExW(key, u"FromPlugin", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&one),
                        sizeof(one));
    win::SetWindowTextW(window, u"модуль");

    DWORD own[3] = {};
    own[0] = win::CreateEventW(nullptr, win::TRUE, win::TRUE, nullptr);
    win::HKEY made = 0;
    win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"Software\\OrvexTest\\Plugin", 0, nullptr, 0,
                         win::KEY_ALL_ACCESS, nullptr, &made, nullptr);
    const DWORD seven = 7;
    win::RegSetValueExW(made, u"Made", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&seven),
                        sizeof(seven));
    own[1] = made;
    own[2] = win::CreateWindowExW(0, u"STATIC", u"окно модуля", win::WS_POPUP, 0, 0, 40, 20, 0, 0, 0,
                                  nullptr);
    std::memcpy(out, own, sizeof(own));
    *out_length = sizeof(own);
    return own[0] && own[1] && own[2] ? kStatusOk : kStatusNotInitialised;
  }

  static DWORD LoadText(const void* in, DWORD in_length, void* out, DWORD* out_length) {
    if (!in || in_length < 4 || !out || !out_length) return kStatusBadArgument;
    WCHAR text[256];
    LoadModuleString(static_cast<int>(InputWord(in, 0)), text, 256);
    const DWORD bytes = static_cast<DWORD>((win::lstrlenW(text) + 1) * sizeof(WCHAR));
    if (*out_length < bytes) {
      *out_length = bytes;
      return kStatusBufferTooSmall;
    }
    std::memcpy(out, text, bytes);
    *out_length = bytes;
    return kStatusOk;
  }
};

CRecordingModule g_module;

}  // namespace
