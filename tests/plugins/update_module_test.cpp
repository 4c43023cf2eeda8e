// svc_fetch in the test's process through its OrvexIoctl: the init reply,
// its text, the message-document items and the tasks it starts, against a
// host that records the codes and can hold a run where it stands.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/message_doc.h"
#include "platform/modules.h"
#include "common/registry_access.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winsock.h"
#include "plugins/framework/plugin_interface.h"
#include "tests/support/service_module_test.h"
#include "tests/support/test_root.h"

namespace orvex {
namespace {

constexpr DWORD kUpdateId = 0x31647055;  // 'Upd1'
constexpr char16_t kModuleKey[] = u"SOFTWARE\\trelane\\ORX\\CurrentVersion\\Modules\\Update\\Settings";
using OrvexIoctlFn = DWORD(ORVEX_STDCALL*)(DWORD, DWORD, DWORD, DWORD, const void*, DWORD, void*, DWORD*, DWORD*);

struct Host {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<DWORD> codes;
  bool hold_runs = false;  // a run waits at its first run-state notice
  bool held = false;
};
Host* g_host = nullptr;

DWORD ORVEX_STDCALL TestHost(DWORD, DWORD, DWORD, DWORD code, const void* in, DWORD in_length, void*, DWORD*,
                             DWORD* result) {
  std::unique_lock<std::mutex> hold(g_host->lock);
  g_host->codes.push_back(code);
  g_host->changed.notify_all();
  // Host code 13 with the running word 1: a run has begun.
  if (code == 13 && in && in_length == 8 && static_cast<const std::uint32_t*>(in)[1] == 1 && g_host->hold_runs) {
    g_host->held = true;
    g_host->changed.notify_all();
    g_host->changed.wait(hold, [] { return !g_host->hold_runs; });
  }
  // Host code 11: the module key from the registry, {0} to read.
  if (code == 11 && in && in_length == 4 && result) {
    win::HKEY key = 0;
    if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kModuleKey, &key, win::KEY_READ) != 0) return 12;
    *result = key;
    return 0;
  }
  return 12;  // nothing else is answered: every call fails
}

class UpdateModuleTest : public testing::ServiceModuleTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    win::SetSystemResolverForTesting(false);
    host_ = std::make_unique<Host>();
    g_host = host_.get();
    InitReply reply;
    ASSERT_NO_FATAL_FAILURE(LoadModule(ORVEX_FETCH_PLUGIN, kUpdateId, &TestHost, &reply));
    EXPECT_EQ(reply.size, 8u);
    EXPECT_EQ(reply.status_block_size, 8u);
  }
  void TearDown() override {
    Release();
    UnloadModule(5000);
    win::SetSystemResolverForTesting(true);
    RootedTest::TearDown();
  }
  // The item's answer document, empty when the item was not handled.
  std::string Answer(const char16_t* name) {
    CommDoc* request = CommDocCreate(name, kUpdateId);
    std::uint32_t size = 0;
    CommDocWrite(request, nullptr, &size);
    std::string text(size, '\0');
    CommDocWrite(request, text.data(), &size);
    CommDocFree(request);
    std::string answer(65536, '\0');
    DWORD length = static_cast<DWORD>(answer.size()), handled = 0;
    Call(MOD_COMM_ITEM, text.data(), size - 1, answer.data(), &length, &handled);
    if (!handled) return {};
    answer.resize(std::strlen(answer.data()));
    return answer;
  }
  // The item's ERROR, or -1 when it was not handled.
  std::int64_t Item(const char16_t* name) {
    const std::string answer = Answer(name);
    if (answer.empty()) return -1;
    CommDoc* doc = CommDocParse(answer.data(), static_cast<std::int32_t>(std::strlen(answer.data())), nullptr, nullptr, 1);
    std::uint32_t error = 0xFFFFFFFFu;
    if (doc) NodeGetDword(doc->doc, doc->data, u"ERROR", &error);
    CommDocFree(doc);
    return error;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> hold(g_host->lock);
    return g_host->changed.wait_for(hold, std::chrono::seconds(10), [] { return g_host->held; });
  }
  void Release() {
    if (!g_host) return;
    std::lock_guard<std::mutex> hold(g_host->lock);
    g_host->hold_runs = false;
    g_host->changed.notify_all();
  }
  int RunStarts() {
    std::lock_guard<std::mutex> hold(g_host->lock);
    int n = 0;
    for (DWORD code : g_host->codes) n += code == 13;
    return n;
  }

  std::unique_ptr<Host> host_;
};

TEST_F(UpdateModuleTest, ItsTextForKindZeroOnly) {
  std::string out(512, '\0');
  DWORD length = static_cast<DWORD>(out.size());
  const std::uint32_t kind0 = 0, kind1 = 1;
  ASSERT_EQ(Call(MOD_GET_TEXT, &kind0, 4, out.data(), &length, nullptr), 0u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + sizeof(GetTextReply))), u"Обновление Orvex");
  length = static_cast<DWORD>(out.size());
  EXPECT_EQ(Call(MOD_GET_TEXT, &kind1, 4, out.data(), &length, nullptr), kStatusNoText);
}

TEST_F(UpdateModuleTest, UpdateExecuteStartsOneRunAndSaysWhenNothingStarted) {
  {
    std::lock_guard<std::mutex> hold(g_host->lock);
    g_host->hold_runs = true;
  }
  EXPECT_EQ(Item(u"update_execute"), 0);
  ASSERT_TRUE(WaitHeld());
  // A run holds the worker: the second asks in vain.
  EXPECT_EQ(Item(u"UPDATE_EXECUTE"), 1);
  EXPECT_EQ(Item(u"NO_SUCH_ITEM"), -1);
  Release();
}

TEST_F(UpdateModuleTest, GetServerListAnswersEachServerWithTheNameShown) {
  {
    win::HKEY key = 0;
    ASSERT_EQ(RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, kModuleKey, &key, win::KEY_READ | win::KEY_WRITE), 0);
    WriteRegistryDword(key, u"DefaultServerCount", 2);
    WriteRegistryString(key, u"DefaultServer0", u"http://one.example:8080/upd/");
    WriteRegistryString(key, u"DefaultServer1", u"FILE:C:/mirror/");
    WriteRegistryDword(key, u"UserServerCount", 1);
    WriteRegistryString(key, u"UserServer0", u"http://mine/upd/");
    win::RegCloseKey(key);
  }
  const std::string answer = Answer(u"get_server_list");
  ASSERT_FALSE(answer.empty());
  CommDoc* doc = CommDocParse(answer.data(), static_cast<std::int32_t>(answer.size()), nullptr, nullptr, 1);
  ASSERT_NE(doc, nullptr);
  std::vector<std::pair<std::u16string, std::u16string>> servers;
  XmlNode* cursor = nullptr;
  XmlNode* node = nullptr;
  char16_t name[64];
  while (NodeEnum(doc->doc, doc->data, u"SERVER", &cursor, name, 64, nullptr, &node) == 1) {
    char16_t url[256] = {}, shown[65] = {};
    std::uint32_t url_capacity = 256, shown_capacity = 65;
    NodeGetString(doc->doc, node, u"URL", url, &url_capacity);
    NodeGetString(doc->doc, node, u"DISPLAY", shown, &shown_capacity);
    servers.emplace_back(url, shown);
  }
  CommDocFree(doc);
  // The automatic choice first; a user's server shows as typed. The
  // default selection is the automatic choice: nothing is appended.
  const std::vector<std::pair<std::u16string, std::u16string>> expected = {
      {u"AUTOSELECT", u"<Автоматический выбор>"},
      {u"http://one.example:8080/upd/", u"one.example:8080"},
      {u"FILE:C:/mirror/", u"C:\\mirror\\"},
      {u"http://mine/upd/", u"http://mine/upd/"},
  };
  EXPECT_EQ(servers, expected);
}

TEST_F(UpdateModuleTest, ATaskOfAnotherActionStartsNothing) {
  RunTaskInput input{};
  input.action = 1;
  EXPECT_EQ(Call(MOD_RUN_TASK, &input, sizeof(input), nullptr, nullptr, nullptr), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(RunStarts(), 0);
}

}  // namespace
}  // namespace orvex
