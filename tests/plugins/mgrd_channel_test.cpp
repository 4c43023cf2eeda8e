// svc_mgrd loaded into this process with a host of the test's, and the
// mail client extension's end of the channel ('MGR2') played by the test
// over the real transport: each message's reply, the version stamp, the
// registration of the extension and the set-up steps.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/module_object.h"
#include "common/registry_access.h"
#include "common/transport.h"
#include "platform/ini_files.h"
#include "platform/modules.h"
#include "platform/named_objects.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "platform/top_windows.h"
#include "plugins/framework/event_logger.h"
#include "plugins/framework/plugin_interface.h"
#include "plugins/mgrd/mgrd_channel.h"
#include "plugins/mgrd/mgrd_extension.h"
#include "tests/support/byte_words.h"
#include "tests/support/registry_probe.h"
#include "tests/support/service_module_test.h"
#include "tests/support/test_root.h"

namespace orvex::mgrd {
namespace {

namespace fs = std::filesystem;
using orvex::testing::Key;
using orvex::testing::ReadFileBytes;
using orvex::testing::ReadText;
using orvex::testing::RootedTest;
using orvex::testing::WideBytes;
using orvex::testing::WordAt;
using orvex::testing::Words;
using orvex::testing::WriteDword;
using orvex::testing::WriteFileBytes;
using orvex::testing::WriteText;

// The same four letters appear in WriteDocument's XML as the plug-in id 4D475244, their ASCII
// codes in hex. Both have to name the same module.
constexpr DWORD kMgrdId = ModuleId("MGRD");
// The registry path the tests use to change settings and read them back. Its last two parts have
// the same names as the CONFIG000 and SETTINGS nodes that WriteDocument nests, apart from letter
// case.
const std::u16string kSettingsKey = u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\MGRD\\Settings\\Config000\\Settings";

// Everything the fake host records and everything it answers. The module may call it while a test
// thread is still running, so TestHost works under the lock. A test sets the answer fields before
// it sends the message that makes the host use them.
struct Host {
  std::mutex lock;
  std::vector<DWORD> codes;
  std::vector<DWORD> code_pids;
  std::vector<std::u16string> messages;
  std::vector<std::u16string> status_texts;
  std::vector<std::vector<std::uint8_t>> published;
  // Pointers in the order they came back through HOST_RELEASE. Comparing this with handed_out
  // shows a list that was leaked, released twice or swapped for another pointer.
  std::vector<void*> released;
  std::vector<void*> handed_out;
  // What a scan answers.
  DWORD scan_status = 0;
  DWORD scan_result = 0;
  std::uint32_t scan_flags = 0;
  std::u16string wide_finding;
  std::string narrow_finding;
  std::vector<std::string> list, list2;
  // What a scan was asked.
  ScanObjectRequest last_request{};
  // Copies of the two names. The pointers inside last_request belong to the caller and may dangle
  // once the call is over, so tests read the text here and compare those pointers with null at
  // most.
  std::u16string last_object, last_display;
  // The version reported by HOST_ENGINE_INFO. The stamp is this number times 100 plus a rescan
  // count, so 7 gives 700 on a fresh setup.
  DWORD database = 7;
};
// The host callback takes no context argument, so TestHost finds the current fixture's Host
// through this pointer. It has to be set for as long as the module may call.
Host* g_host = nullptr;

// Joins the items into one block where each ends in a zero and one more zero ends the list: {"a",
// "b"} becomes a, 0, b, 0, 0. The block comes from malloc because HOST_RELEASE hands it to free.
char* NewList(const std::vector<std::string>& items) {
  std::string bytes;
  for (const std::string& item : items) bytes += item + '\0';
  bytes += '\0';
  char* list = static_cast<char*>(std::malloc(bytes.size()));
  std::memcpy(list, bytes.data(), bytes.size());
  return list;
}

// The module's way back to its host. Each call is logged with its code and process id before it is
// handled, so refused and unknown codes are counted too.
DWORD ORVEX_STDCALL TestHost(DWORD, DWORD pid, DWORD, DWORD code, const void* in, DWORD in_length, void* out,
                             DWORD* out_length, DWORD* result) {
  Host& h = *g_host;
  std::lock_guard<std::mutex> hold(h.lock);
  h.codes.push_back(code);
  h.code_pids.push_back(pid);
  switch (code) {
    case HOST_MESSAGE: {
      HostMessageBlock block;
      std::memcpy(&block, in, sizeof block);
      h.messages.push_back(block.text);
      // Answers with the reply the message itself proposes, as if the user had accepted the
      // default.
      if (result) *result = block.assumed_answer;
      return 0;
    }
    case HOST_STATUS_TEXT:
      h.status_texts.push_back(static_cast<const WCHAR*>(in));
      return 0;
    case HOST_PUBLISH_STATUS:
      h.published.emplace_back(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + in_length);
      return 0;
    case HOST_ENGINE_INFO: {
      EngineInfo info{};
      info.version = h.database;
      const std::u16string text = u"7.0.1";
      std::memcpy(info.version_text, text.c_str(), (text.size() + 1) * 2);
      // A buffer that is too small is left untouched while the call still returns 0, and the
      // length is not written back.
      if (out && out_length && *out_length >= sizeof info) std::memcpy(out, &info, sizeof info);
      return 0;
    }
    case HOST_COUNTERS: {
      // The toggle test looks for these numbers in the status text: 40 scanned, 2 found and 1
      // cured.
      const HostCounters counters{2, 40, 1, 0};
      if (out && out_length && *out_length >= sizeof counters) std::memcpy(out, &counters, sizeof counters);
      return 0;
    }
    case HOST_SCAN_OBJECT: {
      ScanObjectRequest request;
      // The request must have exactly the expected size, since it is copied as a whole structure
      // on the next line.
      if (in_length != sizeof request) return kStatusBadArgument;
      std::memcpy(&request, in, sizeof request);
      h.last_request = request;
      h.last_object = request.object_name;
      h.last_display = request.display_name;
      // Placed after the recording and before the out parameters: a failed scan still leaves its
      // request to inspect, but writes no flags, texts or lists.
      if (h.scan_status) return h.scan_status;
      if (request.result_flags) *request.result_flags = h.scan_flags;
      // Copied with its terminator and without a length check, so the findings a test sets must
      // stay short.
      if (request.wide_text) std::memcpy(request.wide_text, h.wide_finding.c_str(), (h.wide_finding.size() + 1) * 2);
      if (request.narrow_text) std::memcpy(request.narrow_text, h.narrow_finding.c_str(), h.narrow_finding.size() + 1);
      // With an empty list the caller's pointer is left as it was, and nothing is handed out that
      // would need a release.
      if (request.string_list && !h.list.empty()) {
        *request.string_list = NewList(h.list);
        h.handed_out.push_back(*request.string_list);
      }
      if (request.string_list2 && !h.list2.empty()) {
        *request.string_list2 = NewList(h.list2);
        h.handed_out.push_back(*request.string_list2);
      }
      if (result) *result = h.scan_result;
      return 0;
    }
    case HOST_RELEASE: {
      void* list = nullptr;
      if (in_length != sizeof list) return kStatusBadArgument;
      // The message data is the pointer itself, not the list it points to, hence the size check
      // against a pointer above.
      std::memcpy(&list, in, sizeof list);
      h.released.push_back(list);
      std::free(list);
      return 0;
    }
    // Codes without a case succeed. That lets the modal begin and end commands pass and be found
    // in the log.
    default:
      return 0;
  }
}

using ExeProcFn = DWORD(ORVEX_STDCALL*)(DWORD, const WCHAR*);

// Loads the module with TestHost as its host and opens the extension's end of the channel. Tests
// drive the module in two ways: Send goes over the transport as the mail client would, and Call
// goes straight in as the service would.
class MgrdChannelTest : public testing::ServiceModuleTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    host_ = std::make_unique<Host>();
    // Set before the module is loaded, because loading may already call the host and TestHost
    // dereferences this pointer at once.
    g_host = host_.get();
    InitReply reply;
    // A fatal assertion inside a helper only leaves that helper. The wrapper makes SetUp stop as
    // well, instead of going on with a half-loaded module.
    ASSERT_NO_FATAL_FAILURE(LoadModule(ORVEX_MGRD_PLUGIN, kMgrdId, &TestHost, &reply));
    ASSERT_NE(exe_proc_, nullptr);
    EXPECT_EQ(reply.size, 8u);
    EXPECT_EQ(reply.status_block_size, 8u);
    // The peer id comes first and the module's own id second, because this end stands for the
    // extension.
    peer_ = TransportCreate(kMgrdChannelPeerId, kMgrdChannelOwnId, 0, 0, nullptr, 2000, TRANSPORT_SENDER);
    ASSERT_NE(peer_, nullptr);
  }
  // The order matters: the sending end closes first, then the module goes, and g_host is cleared
  // last because unloading may still call the host. The Host object itself lives until the fixture
  // is destroyed.
  void TearDown() override {
    if (peer_) TransportClose(peer_);
    UnloadModule();
    g_host = nullptr;
    RootedTest::TearDown();
  }
  // One message (a number below 0x100, else a code) from a thread of its
  // own; the reply area is filled with 0x7F first to show what the module
  // wrote.
  DWORD Send(DWORD number, const std::string& data, std::string* reply = nullptr, DWORD capacity = 0) {
    std::string area(capacity, '\x7F');
    // A value no test expects, so a send that never stored its status cannot pass for success.
    DWORD status = 0xFFFFFFFF;
    std::thread sender([&] {
      // Numbers below 0x100 are turned into message codes, larger ones go out as they are.
      // Capacity 0 means no reply is wanted, and such a send can return before the module has
      // handled the message, so tests of that kind poll the host's log.
      status = TransportSend(peer_, number < 0x100 ? MgrdMessageCode(number) : number, data.data(),
                             static_cast<DWORD>(data.size()), capacity ? area.data() : nullptr, capacity,
                             capacity ? 0 : SEND_NO_REPLY);
    });
    // The thread writes to status and area through references, so both may be read only after the
    // join.
    sender.join();
    if (reply) *reply = area;
    return status;
  }
  // Tells the module that its settings changed. Tests that write to the registry call this before
  // they expect the new values to count.
  void Reload() { Call(MOD_SETTINGS_CHANGED, nullptr, 0, nullptr, nullptr, nullptr); }
  DWORD Setting(const char16_t* name) {
    Key key;
    // Comes back when the settings key cannot be opened, so a missing key is not taken for a
    // setting of 0.
    DWORD value = 0xDEAD;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kSettingsKey.c_str(), 0, win::KEY_READ, key.out()) == 0)
      ReadRegistryDword(key, name, &value);
    return value;
  }
  // The state arrives in the result argument, not in an output buffer.
  DWORD State() {
    DWORD state = 0;
    Call(MOD_GET_STATE, nullptr, 0, nullptr, nullptr, &state);
    return state;
  }
  static std::string TextAt(const std::string& reply, std::uint32_t offset) {
    // Offset 0 is how a reply says that a text is absent. An offset past the reply gives the same
    // marker, so a bad offset shows up as a failed comparison and not as a read outside the
    // string.
    if (offset == 0 || offset >= reply.size()) return "<none>";
    return std::string(reply.c_str() + offset);
  }
  // Message 6's data: the head, then the two names.
  static std::string ScanData(const std::u16string& object, const std::u16string& display, DWORD text_choice,
                              DWORD is_file = 1) {
    // Offsets count bytes from the start of the message, and the object name follows the head
    // directly. For "C:\x" and "x" the head takes 20 bytes, the object name sits at 20 and takes
    // (4 + 1) * 2 = 10, so the display name starts at 30.
    const std::uint32_t object_at = sizeof(MgrdScanMessage);
    const std::uint32_t display_at = object_at + static_cast<std::uint32_t>((object.size() + 1) * 2);
    return Words({0, is_file, object_at, display_at, text_choice}) + WideBytes(object) + WideBytes(display);
  }
  // Takes the host's lock itself, so a caller must not hold that lock: std::mutex cannot be locked
  // twice by one thread.
  std::size_t Count(DWORD code) {
    std::lock_guard<std::mutex> hold(host_->lock);
    std::size_t n = 0;
    for (DWORD c : host_->codes) n += c == code;
    return n;
  }

  std::unique_ptr<Host> host_;
  TransportEndpoint* peer_ = nullptr;
};

// Runs the messages that answer with texts at several capacities. A reply is a head of 32-bit
// words, the first being the bytes used and most others offsets of texts, followed by the texts. A
// text that does not fit gets offset 0, and the send still succeeds.
TEST_F(MgrdChannelTest, TextMessagesAnswerTheirHeadAndTheTextsThatFit) {
  const std::string prefix = "[virus %VIRUSNAME%]";
  const std::string several = win::AnsiFromWide(u"Множественные проникновения");
  struct Case {
    const char* what;
    DWORD number;
    DWORD capacity;
    std::vector<std::uint32_t> head;  // the words expected; 0xFFFF: an offset that is set
  };
  // The full subject reply: a head of three words, then both texts with their terminators. The
  // prefix has 19 characters, so the second text starts at 12 + 19 + 1 = 32.
  const std::uint32_t both = static_cast<std::uint32_t>(12 + prefix.size() + 1 + several.size() + 1);
  // The edge cases are exact. Capacity 32 holds the head and the prefix, so the second offset is
  // 0. Capacity 11 is one byte short of the 12-byte head, so nothing is answered, and two words
  // are checked because a third would lie partly outside the area.
  const Case cases[] = {
      {"subject texts", 2, 256, {both, 12, static_cast<std::uint32_t>(12 + prefix.size() + 1)}},
      {"only the prefix fits", 2, static_cast<DWORD>(12 + prefix.size() + 1), {static_cast<std::uint32_t>(12 + prefix.size() + 1), 12, 0}},
      {"no room for the head", 2, 11, {0, 0}},
      {"notice texts", 3, 4096, {0xFFFF, 20, 0xFFFF, 0xFFFF, 0xFFFF}},
      {"second notice texts", 4, 4096, {0xFFFF, 20, 0xFFFF, 0xFFFF, 0xFFFF}},
      {"notice head only", 3, 20, {20, 0, 0, 0, 0}},
      {"menu texts", 7, 1024, {0xFFFF, 24, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}},
      {"version stamp", 1, 8, {8, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply;
    ASSERT_EQ(Send(c.number, "", &reply, c.capacity), 0u);
    for (std::size_t i = 0; i < c.head.size(); ++i) {
      if (c.head[i] == 0xFFFF)
        EXPECT_NE(WordAt(reply, 4 * i), 0u) << i;
      else
        EXPECT_EQ(WordAt(reply, 4 * i), c.head[i]) << i;
    }
    // The area is zeroed first: nothing past what was used keeps the fill.
    if (c.capacity >= 4 && WordAt(reply, 0) != 0)
      EXPECT_EQ(reply.find('\x7F'), std::string::npos);
  }
  std::string reply;
  ASSERT_EQ(Send(2, "", &reply, 256), 0u);
  EXPECT_EQ(TextAt(reply, WordAt(reply, 4)), prefix);
  EXPECT_EQ(TextAt(reply, WordAt(reply, 8)), several);
  ASSERT_EQ(Send(3, "", &reply, 4096), 0u);
  // The version text comes from the host's HOST_ENGINE_INFO answer, so finding it shows that the
  // module asked the host and filled in the notice.
  EXPECT_NE(TextAt(reply, WordAt(reply, 4)).find("7.0.1"), std::string::npos);
  EXPECT_NE(TextAt(reply, WordAt(reply, 12)).find("7.0.1"), std::string::npos);
  // No placeholder may be left once the notice is formatted. The table above already showed that
  // this offset is set, so the text looked at here is a real one.
  EXPECT_EQ(TextAt(reply, WordAt(reply, 16)).find("%s"), std::string::npos);
  ASSERT_EQ(Send(7, "", &reply, 1024), 0u);
  EXPECT_EQ(TextAt(reply, WordAt(reply, 20)), "https://www.orvex.example/");
}

// Switching the texts off does not make the message fail. The reply shrinks to its head, 12 bytes
// for subjects and 20 for notices, with the offsets at 0.
TEST_F(MgrdChannelTest, WithBothSubjectOptionsOffTheSubjectReplyIsItsHead) {
  WriteDword(kSettingsKey, u"Modify Delivery Subject", 0);
  WriteDword(kSettingsKey, u"Modify Send Subject", 0);
  Reload();
  std::string reply;
  ASSERT_EQ(Send(2, "", &reply, 256), 0u);
  EXPECT_EQ(WordAt(reply, 0), 12u);
  EXPECT_EQ(WordAt(reply, 4), 0u);
  EXPECT_EQ(WordAt(reply, 8), 0u);
  // An empty prefix: the same.
  WriteDword(kSettingsKey, u"Modify Send Subject", 1);
  // One subject option is on again here, so it is the empty prefix that keeps the reply down to
  // its head.
  WriteText(kSettingsKey, u"Subject Prefix", u"");
  Reload();
  ASSERT_EQ(Send(2, "", &reply, 256), 0u);
  EXPECT_EQ(WordAt(reply, 0), 12u);
  // Without notifications, message 3 answers its head.
  WriteDword(kSettingsKey, u"Delivery Notification", 0);
  WriteDword(kSettingsKey, u"Send Notification", 0);
  Reload();
  ASSERT_EQ(Send(3, "", &reply, 256), 0u);
  EXPECT_EQ(WordAt(reply, 0), 20u);
}

// Separates two kinds of refusal: status 6 for a code or command the module does not accept,
// status 8 for data whose sizes or offsets do not hold together.
TEST_F(MgrdChannelTest, UnknownCodesAndBadDataAnswerAStatus) {
  struct Case {
    const char* what;
    DWORD code;
    std::string data;
    DWORD status;
  };
  const std::u16string name = u"C:\\mail\\a.eml";
  // The display name's offset equals the object's, so both names run to the very end of the data
  // without a closing zero. A reader that trusted the terminator would run past the message.
  std::string unterminated = Words({0, 1, 20, 20, 0}) + WideBytes(name, false);
  // The name takes 28 bytes after the 20-byte head, so an offset of 400 is outside the 48 bytes
  // sent and 4 points into the head. 0xFFFFFFFE plus one wide character wraps to 0 in 32 bits and
  // would slip past a check made after the addition. The event record claims 400 bytes but brings
  // 12.
  const Case cases[] = {
      {"message 10", MgrdMessageCode(10), "", 6},
      {"message 0", MgrdMessageCode(0), "", 6},
      {"another letter", 'S' + 256u * 'G' + 65536u * 1, "", 6},
      {"a scan without data", MgrdMessageCode(6), "", 8},
      {"a scan head cut short", MgrdMessageCode(6), Words({0, 1, 20}), 8},
      {"a name past the data", MgrdMessageCode(6), Words({0, 1, 20, 400, 0}) + WideBytes(name), 8},
      {"a name inside the head", MgrdMessageCode(6), Words({0, 1, 4, 20, 0}) + WideBytes(name), 8},
      {"a name without its terminator", MgrdMessageCode(6), unterminated, 8},
      {"an offset that wraps", MgrdMessageCode(6), Words({0, 1, 0xFFFFFFFE, 20, 0}) + WideBytes(name), 8},
      {"a fetch cut short", MgrdMessageCode(5), Words({0}), 8},
      {"a host command cut short", MgrdMessageCode(8), Words({0}), 8},
      {"a host command that needs data", MgrdMessageCode(8), Words({0, HOST_SCAN_OBJECT}), 6},
      {"a host command that sets state", MgrdMessageCode(8), Words({0, HOST_STATE_CHANGED}), 6},
      {"an event record past the data", MgrdMessageCode(9), Words({400, 28, 12}), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply;
    EXPECT_EQ(Send(c.code, c.data, &reply, 256), c.status);
  }
  // A status alone would not show that the command was held back. The host's log proves that
  // neither request got through.
  EXPECT_EQ(Count(HOST_SCAN_OBJECT), 0u);
  EXPECT_EQ(Count(HOST_STATE_CHANGED), 0u);
}

// Message 8 carries the host code in its second word. The module passes it on with the sender's
// process id, which here is this process because the test plays the extension itself.
TEST_F(MgrdChannelTest, AHostCommandOfTheExtensionReachesTheHostForItsSender) {
  std::string reply;
  ASSERT_EQ(Send(8, Words({0, HOST_MODAL_BEGIN}), &reply, 8), 0u);
  ASSERT_EQ(Send(8, Words({0, HOST_MODAL_END}), &reply, 8), 0u);
  std::lock_guard<std::mutex> hold(host_->lock);
  ASSERT_GE(host_->codes.size(), 2u);
  // Counted from the end, since the module may have called the host while it was being set up.
  EXPECT_EQ(host_->codes[host_->codes.size() - 2], HOST_MODAL_BEGIN);
  EXPECT_EQ(host_->codes.back(), HOST_MODAL_END);
  EXPECT_EQ(host_->code_pids.back(), static_cast<DWORD>(getpid()));
}

// Follows one scan from the message to the host and back, first with room for the whole reply,
// then one byte short, then with the other text choice. The reply's head has seven words, 28
// bytes, with the finding and the joined list after it.
TEST_F(MgrdChannelTest, AScanAsksTheHostAndAnswersTheFindingAndTheJoinedList) {
  host_->scan_result = 0x2000;
  host_->scan_flags = kScanFound;
  host_->wide_finding = u"EICAR-Test-File";
  host_->narrow_finding = "EICAR-narrow";
  host_->list = {"a.txt", "b.txt"};
  // The second list holds the same name twice. Both entries must survive the joining, which the
  // last part of the test checks.
  host_->list2 = {"EICAR-Test-File", "EICAR-Test-File"};
  const std::string joined = "a.txt<BR>\r\nb.txt";
  const std::string data = ScanData(u"C:\\tmp\\part1.bin", u"part1.bin", 1);
  // The smallest area that holds everything: a head of 28, the finding with 15 + 1 and the joined
  // list with 16 + 1 bytes, 61 in all.
  const DWORD inline_size = static_cast<DWORD>(28 + std::string("EICAR-Test-File").size() + 1 + joined.size() + 1);

  std::string reply;
  ASSERT_EQ(Send(6, data, &reply, inline_size), 0u);
  EXPECT_EQ(WordAt(reply, 0), inline_size);
  EXPECT_EQ(WordAt(reply, 4), kScanFound);
  EXPECT_EQ(WordAt(reply, 8), 0x2000u);
  EXPECT_EQ(TextAt(reply, WordAt(reply, 12)), "EICAR-Test-File");
  // This word is the id of a list kept for a later fetch. It is 0 because the list went out with
  // the reply.
  EXPECT_EQ(WordAt(reply, 16), 0u);
  EXPECT_EQ(WordAt(reply, 20), joined.size() + 1);
  EXPECT_EQ(TextAt(reply, WordAt(reply, 24)), joined);
  {
    std::lock_guard<std::mutex> hold(host_->lock);
    const ScanObjectRequest& r = host_->last_request;
    EXPECT_EQ(host_->last_object, u"C:\\tmp\\part1.bin");
    EXPECT_EQ(host_->last_display, u"part1.bin");
    EXPECT_EQ(r.kind_a, 0x1001Au);
    EXPECT_EQ(r.kind_b, 0x1001Au);
    EXPECT_EQ(r.word16, 0xFFFFFFFFu);
    EXPECT_EQ(r.param_a, 0x30u);
    EXPECT_EQ(r.param_b, 0x721u);
    EXPECT_EQ(r.result_block, nullptr);
    EXPECT_NE(r.context, nullptr);
    // Both lists given back, each once.
    EXPECT_EQ(host_->released, host_->handed_out);
    EXPECT_EQ(host_->released.size(), 2u);
  }

  // One byte short: the list waits, fetched once by its sender.
  ASSERT_EQ(Send(6, data, &reply, inline_size - 1), 0u);
  const DWORD id = WordAt(reply, 16);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(WordAt(reply, 20), joined.size() + 1);
  EXPECT_EQ(WordAt(reply, 24), 0u);
  EXPECT_EQ(TextAt(reply, WordAt(reply, 12)), "EICAR-Test-File");
  std::string fetched;
  ASSERT_EQ(Send(5, Words({0, id}), &fetched, 256), 0u);
  // The fetch reply reports the whole area as its size, unlike the text replies, which report what
  // they used. The list starts at offset 8, after two words.
  EXPECT_EQ(WordAt(fetched, 0), 256u);
  EXPECT_EQ(WordAt(fetched, 4), 8u);
  EXPECT_EQ(std::string(fetched.c_str() + 8), joined);
  ASSERT_EQ(Send(5, Words({0, id}), &fetched, 256), 0u);
  // The first fetch used up the id. The second send still succeeds, so the missing list shows only
  // in the offset word.
  EXPECT_NE(WordAt(fetched, 4), 8u);

  // The other choice: the 8-bit finding and the second list; a message
  // that is no file.
  ASSERT_EQ(Send(6, ScanData(u"body", u"Body", 0, 0), &reply, 256), 0u);
  EXPECT_EQ(TextAt(reply, WordAt(reply, 12)), "EICAR-narrow");
  EXPECT_EQ(TextAt(reply, WordAt(reply, 24)), "EICAR-Test-File<BR>\r\nEICAR-Test-File");
  {
    std::lock_guard<std::mutex> hold(host_->lock);
    // The kind differs from the 0x1001A of the first scan because the message said this object is
    // not a file.
    EXPECT_EQ(host_->last_request.kind_a, 0x10012u);
  }
}

// A scan the host refuses is still a delivered message: the send returns 0 and the failure shows
// as 1 in the result word.
TEST_F(MgrdChannelTest, AFailedScanAnswersResultOneAndACleanOneNoTexts) {
  host_->scan_status = kStatusBadArgument;
  std::string reply;
  ASSERT_EQ(Send(6, ScanData(u"C:\\x", u"x", 1), &reply, 64), 0u);
  EXPECT_EQ(WordAt(reply, 8), 1u);
  host_->scan_status = 0;
  ASSERT_EQ(Send(6, ScanData(u"C:\\x", u"x", 1), &reply, 64), 0u);
  EXPECT_EQ(WordAt(reply, 8), 0u);
  EXPECT_EQ(WordAt(reply, 12), 0u);  // no finding
  EXPECT_EQ(WordAt(reply, 20), 1u);  // the empty list's terminator
  EXPECT_EQ(WordAt(reply, 24), 28u);
  // The head of 28 bytes plus the single terminator of the empty list. The finding takes no space
  // at all, not even a terminator.
  EXPECT_EQ(WordAt(reply, 0), 29u);
  // Without a reply area the scan still runs.
  const std::size_t scans = Count(HOST_SCAN_OBJECT);
  ASSERT_EQ(Send(6, ScanData(u"C:\\x", u"x", 1), nullptr, 0), 0u);
  // The send does not wait for the scan, so the log is polled for up to 200 times 10 ms. The check
  // after the loop fails if the scan never came.
  for (int i = 0; i < 200 && Count(HOST_SCAN_OBJECT) == scans; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Count(HOST_SCAN_OBJECT), scans + 1);
}

// The setting holds two 16-bit halves. Asking for the stamp copies the upper half into the lower
// and answers database * 100 plus that half: 0x00030002 becomes 0x00030003 and the stamp is 703.
TEST_F(MgrdChannelTest, TheStampFollowsTheRescanStatusAndANewDatabaseResetsIt) {
  WriteDword(kSettingsKey, u"Rescan Status", 0x00030002);
  Reload();
  std::string reply;
  ASSERT_EQ(Send(1, "", &reply, 8), 0u);
  EXPECT_EQ(WordAt(reply, 0), 8u);
  EXPECT_EQ(WordAt(reply, 4), 7u * 100 + 3);
  EXPECT_EQ(Setting(u"Rescan Status"), 0x00030003u);
  // Without a reply area the value moves all the same.
  WriteDword(kSettingsKey, u"Rescan Status", 0x00050001);
  Reload();
  // Four bytes cannot hold the 8-byte stamp, yet the setting moves from 0x00050001 to 0x00050005.
  // The next full request then answers 705.
  ASSERT_EQ(Send(1, "", &reply, 4), 0u);
  EXPECT_EQ(Setting(u"Rescan Status"), 0x00050005u);
  ASSERT_EQ(Send(1, "", &reply, 8), 0u);
  EXPECT_EQ(WordAt(reply, 4), 7u * 100 + 5);

  const DWORD version = 9;
  // A database update clears the rescan status and adds one to the Reload count. The second call
  // with the same version number counts up again.
  Call(MOD_REFRESH, &version, 4, nullptr, nullptr, nullptr);
  EXPECT_EQ(Setting(u"Rescan Status"), 0u);
  EXPECT_EQ(Setting(u"Reload"), 1u);
  Call(MOD_REFRESH, &version, 4, nullptr, nullptr, nullptr);
  EXPECT_EQ(Setting(u"Reload"), 2u);
}

// Event records lie back to back, each with its total size, an event id and the offset of its
// arguments. The size leads to the next record.
TEST_F(MgrdChannelTest, EventsOfTheExtensionBecomeHostMessages) {
  const std::u16string args = u"x";
  std::string record = Words({static_cast<std::uint32_t>(12 + (args.size() + 1) * 2), 28, 12}) + WideBytes(args);
  // Event id 99 yields no host message, but its size of 14 is valid. It stands between two good
  // records to show that an unknown event is skipped and does not end the walk.
  std::string wrong = Words({12 + 2, 99, 12}) + WideBytes(u"");
  ASSERT_EQ(Send(9, record + wrong + record, nullptr, 0), 0u);
  for (int i = 0; i < 200 && Count(HOST_MESSAGE) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard<std::mutex> hold(host_->lock);
  ASSERT_EQ(host_->messages.size(), 2u);
  EXPECT_EQ(host_->messages[0], u"Сканирование при чтении письма.");
}

// Each query number is passed as four bytes of input. An answer sets the length to the bytes
// written and also gives a result value, and queries the module does not know need only return a
// status other than 0.
TEST_F(MgrdChannelTest, QueryOptionAnswersItsQueries) {
  struct Case {
    DWORD query;
    bool answered;
    std::uint32_t value;
    DWORD result;
  };
  const Case cases[] = {{6, true, 1, 1},          {0x20000, true, 4, 0x1001F}, {0x430000, true, 4, 0x1001F},
                        {0x320000, true, 4, 0x1001F}, {0x40000, false, 0, 0}, {8, false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::uint8_t out[16] = {};
    DWORD length = sizeof out, result = 0;
    const DWORD status = Call(MOD_QUERY_OPTION, &c.query, 4, out, &length, &result);
    if (!c.answered) {
      EXPECT_NE(status, 0u);
      continue;
    }
    ASSERT_EQ(status, 0u);
    std::uint32_t value;
    std::memcpy(&value, out, 4);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(result, c.result);
  }
  const DWORD seven = 7;
  WCHAR text[8] = {};
  DWORD length = sizeof text, result = 0;
  ASSERT_EQ(Call(MOD_QUERY_OPTION, &seven, 4, text, &length, &result), 0u);
  // Three characters and the terminator at two bytes each.
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(std::u16string(text), u"|*|");
}

// Code 0x30001 switches between registered and unregistered. The test follows the reported state
// through 4 (not registered), 1 (registered and enabled), 2 (disabled by MOD_ENABLE) and back to
// 4, and checks the registry values and the two cache files at both toggles.
TEST_F(MgrdChannelTest, TheToggleRegistersThenUnregistersTheExtensionAndClearsTheCaches) {
  fs::create_directories(Path("install"));
  ASSERT_TRUE(WriteFileBytes(Path("install/Mgrd.so"), "extension"));
  // The module finds its extension through this value, which has to be a Windows path ending in a
  // backslash.
  WriteText(kProductInfoKey, kInstallDirValue, (win::LinuxToWindowsPath(Path("install")) + u"\\").c_str());
  WCHAR windows[win::MAX_PATH] = {}, local[win::MAX_PATH] = {};
  ASSERT_NE(win::GetWindowsDirectoryW(windows, win::MAX_PATH), 0u);
  const std::string windows_cache = win::WindowsToLinuxPath(std::u16string(windows) + u"\\extend.dat");
  fs::create_directories(fs::path(windows_cache).parent_path());
  ASSERT_TRUE(win::SHGetSpecialFolderPathW(0, local, win::CSIDL_LOCAL_APPDATA, win::TRUE));
  const std::string user_cache = win::WindowsToLinuxPath(std::u16string(local) + u"\\Microsoft\\Outlook\\extend.dat");
  fs::create_directories(fs::path(user_cache).parent_path());
  // Both toggles must delete the caches, so the files are made anew before each one.
  auto make_caches = [&] {
    ASSERT_TRUE(WriteFileBytes(windows_cache, "cache"));
    ASSERT_TRUE(WriteFileBytes(user_cache, "cache"));
  };
  Call(MOD_START, nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(State(), 4u);
  EXPECT_EQ(host_->status_texts.back(),
            u"Монитор почты Microsoft Outlook (MGRD)\nне запущен. Нажмите Старт для запуска.\r\r");

  make_caches();
  ASSERT_EQ(Call(0x30001, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  // The registered text uses the short form of the folder, so the expected text is built from the
  // same conversion. It names Mgrd.dll although the file on disk is Mgrd.so.
  WCHAR short_path[260] = {};
  ASSERT_NE(win::GetShortPathNameW(win::LinuxToWindowsPath(Path("install")).c_str(), short_path, 260), 0u);
  EXPECT_EQ(ReadText(kExtensionsKey, kExtensionValue),
            u"4.0;" + std::u16string(short_path) + u"\\Mgrd.dll;1;11010111111000");
  EXPECT_EQ(ReadText(kExtensionsKey, kSetupExtensionValue), kSetupExtensionText);
  EXPECT_FALSE(fs::exists(windows_cache));
  EXPECT_FALSE(fs::exists(user_cache));
  EXPECT_EQ(Setting(u"Enabled"), 1u);
  EXPECT_EQ(State(), 1u);
  ASSERT_FALSE(host_->published.empty());
  // The second word of the published 8-byte block is the state, so the host is told the same value
  // as State returns.
  EXPECT_EQ(WordAt(std::string(host_->published.back().begin(), host_->published.back().end()), 4), 1u);
  const std::u16string status = host_->status_texts.back();
  for (const std::u16string part : {u"Проверено:\x1bR40", u"Обнаружено:\x1bR2", u"Вылечено:\x1bR1", u"\x1bR7.0.1"})
    EXPECT_NE(status.find(part), std::u16string::npos) << win::Utf8FromWide(part);
  const DWORD off[2] = {0, 0};
  // Disabling leaves the registration in place, which is why this state is 2 and not 4. The toggle
  // that follows unregisters the extension and does not enable it again.
  Call(MOD_ENABLE, off, 8, nullptr, nullptr, nullptr);
  EXPECT_EQ(State(), 2u);

  make_caches();
  ASSERT_EQ(Call(0x30001, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(ReadText(kExtensionsKey, kExtensionValue), u"<none>");
  // Unregistering removes the extension's own value and leaves the setup extension's value in
  // place.
  EXPECT_EQ(ReadText(kExtensionsKey, kSetupExtensionValue), kSetupExtensionText);
  EXPECT_FALSE(fs::exists(windows_cache));
  EXPECT_FALSE(fs::exists(user_cache));
  EXPECT_EQ(Setting(u"Enabled"), 0u);
  EXPECT_EQ(State(), 4u);

  // Other codes are not this module's.
  EXPECT_EQ(Call(0x30002, nullptr, 0, nullptr, nullptr, nullptr), kStatusNotHandled);
  // Without the file the registration fails and nothing changes.
  fs::remove(Path("install/Mgrd.so"));
  // The toggle reports success to its caller even when registration fails, so the registry and the
  // Enabled setting are what show the outcome.
  ASSERT_EQ(Call(0x30001, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(ReadText(kExtensionsKey, kExtensionValue), u"<none>");
  EXPECT_EQ(Setting(u"Enabled"), 0u);
}

// ---- exeProc ----------------------------------------------------------------------

class MgrdSetupTest : public MgrdChannelTest {
 protected:
  void SetUp() override {
    MgrdChannelTest::SetUp();
    fs::create_directories(Path("install"));
    ASSERT_TRUE(WriteFileBytes(Path("install/Mgrd.so"), "extension"));
    // The trailing backslash is needed because file names are appended to this path directly, as
    // in the expected Filename value.
    install_ = win::LinuxToWindowsPath(Path("install")) + u"\\";
  }
  // Writes a fresh document over the old one, which also drops whatever an earlier gather stored
  // in it. The settings argument goes inside the SETTINGS node of Config000.
  void WriteDocument(const std::string& settings = "") {
    const std::string install = win::Utf8FromWide(install_);
    const std::string text =
        "<ORVEX_SETUP><SETUPINFO><SETTINGS><PLUGIN ID=\"4D475244\"><DATA><NODE NAME=\"Config000\" "
        "TYPE=\"SUBNODE\"><NODE NAME=\"SETTINGS\" TYPE=\"SUBNODE\">" +
        settings + "</NODE></NODE></DATA></PLUGIN></SETTINGS></SETUPINFO><PACKAGE><SETUP INSTALLPATH=\"" + install +
        "\" LOGPATH=\"" + install + "setup.log\" /></PACKAGE></ORVEX_SETUP>";
    ASSERT_TRUE(WriteFileBytes(Path("setup.xml"), text));
  }
  DWORD Run(DWORD action) { return exe_proc_(action, win::LinuxToWindowsPath(Path("setup.xml")).c_str()); }
  std::u16string install_;
};

TEST_F(MgrdSetupTest, InstallRegistersTheModuleAndTheExtensionWithoutTheMailApi) {
  WriteDocument();
  // No mail-API library beside this program: the old service stays
  // unexamined and the install goes on.
  EXPECT_FALSE(RemoveOldMailService());
  EXPECT_EQ(Run(SETUP_INSTALL), 0u);
  EXPECT_EQ(ReadText(u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\MGRD", u"Filename"), install_ + u"svc_mgrd.dll");
  EXPECT_NE(ReadText(kExtensionsKey, kExtensionValue), u"<none>");
  // Uninstall must undo both parts of the install, the extension's value and the module's own key.
  EXPECT_EQ(Run(SETUP_UNINSTALL), 0u);
  EXPECT_EQ(ReadText(kExtensionsKey, kExtensionValue), u"<none>");
  EXPECT_FALSE(orvex::testing::Exists(u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\MGRD"));
  // An action number that set-up does not know gives an error code of its own.
  EXPECT_EQ(Run(7), 110u);
}

// 3010 is the Windows code for success with a restart needed. It is expected when the extension's
// registration changes while a window of the mail client's class exists.
TEST_F(MgrdSetupTest, ARegistrationChangeWhileTheMailClientRunsAsksForARestart) {
  WriteDocument();
  HANDLE window = win::PublishTopLevelWindowClass(kMailClientWindowClass);
  ASSERT_NE(window, 0u);
  EXPECT_NE(win::FindWindowW(kMailClientWindowClass, nullptr), 0u);
  EXPECT_EQ(Run(SETUP_INSTALL), 3010u);
  EXPECT_EQ(Run(SETUP_UNINSTALL), 3010u);
  // Closing the handle takes the window class away again, so the same two actions now return plain
  // success.
  win::CloseHandle(window);
  EXPECT_EQ(win::FindWindowW(kMailClientWindowClass, nullptr), 0u);
  EXPECT_EQ(Run(SETUP_INSTALL), 0u);
  EXPECT_EQ(Run(SETUP_UNINSTALL), 0u);
  // Disabled in the document: no extension, the module all the same.
  WriteDocument("<NODE NAME=\"Enabled\" TYPE=\"DWORD\" VALUE=\"0\"/>");
  // The window is back, yet the install returns 0: with the extension disabled no registration
  // changes, so there is nothing to restart for.
  window = win::PublishTopLevelWindowClass(kMailClientWindowClass);
  EXPECT_EQ(Run(SETUP_INSTALL), 0u);
  EXPECT_EQ(ReadText(kExtensionsKey, kExtensionValue), u"<none>");
  win::CloseHandle(window);
}

// Gather writes the state found before an install into the setup document, and rollback reads it
// from there. Runs that share one document therefore depend on their order.
TEST_F(MgrdSetupTest, GatherAndRollbackKeepAnEarlierInstallsSwitch) {
  WriteDocument();
  EXPECT_EQ(Run(SETUP_GATHER), 0u);
  std::string doc = ReadFileBytes(Path("setup.xml"));
  EXPECT_NE(doc.find("Previous Install Found"), std::string::npos);
  // A rollback without an earlier install removes what the install made.
  EXPECT_EQ(Run(SETUP_INSTALL), 0u);
  EXPECT_EQ(Run(SETUP_ROLLBACK), 0u);
  EXPECT_FALSE(orvex::testing::Exists(u"SOFTWARE\\Trelane\\Orx\\CurrentVersion\\Modules\\MGRD"));
  EXPECT_EQ(ReadText(kExtensionsKey, kExtensionValue), u"<none>");
  // Registered and disabled: gathered as disabled, rolled back to it.
  EXPECT_EQ(Run(SETUP_INSTALL), 0u);
  WriteDword(kSettingsKey, u"Enabled", 0);
  // Replaces the document that still describes the first gather, when nothing was installed.
  // Without this the next rollback could start from the wrong earlier state.
  WriteDocument();
  EXPECT_EQ(Run(SETUP_GATHER), 0u);
  EXPECT_EQ(Run(SETUP_ROLLBACK), 0u);
  // The earlier install had the extension switched off, so neither rollback nor the later cleanup
  // may turn it on.
  EXPECT_EQ(Setting(u"Enabled"), 0u);
  EXPECT_EQ(Run(SETUP_CLEANUP), 0u);
  EXPECT_EQ(Setting(u"Enabled"), 0u);
}

}  // namespace
}  // namespace orvex::mgrd
