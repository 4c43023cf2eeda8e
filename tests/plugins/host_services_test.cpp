// The host wrappers: what each sends through the host callback, and what
// it answers when the host succeeds or fails.
#include "plugins/framework/host_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace orvex {
namespace {

// SetUp registers the callback under this id, and the wrappers have to pass it on with each call.
constexpr DWORD kId = ModuleId("TDSP");

// The last call the host saw, and how it answers.
struct HostCall {
  int calls = 0;
  DWORD module_id = 0, pid = 0, tid = 0, code = 0;
  std::vector<std::uint8_t> in;
  const void* in_pointer = nullptr;
  void* out = nullptr;
  DWORD out_length = 0xFFFFFFFF;  // none
  bool had_result = false;
  // These two are set by the test before the call; the fields above are filled in by
  // RecordingHost.
  DWORD status = 0;
  DWORD result = 0;
};
// The host callback is a plain function pointer with no context argument, so its record has to be
// global.
HostCall g_host;

DWORD ORVEX_STDCALL RecordingHost(DWORD module_id, DWORD pid, DWORD tid, DWORD code, const void* in,
                                  DWORD in_length, void* out, DWORD* out_length, DWORD* result) {
  ++g_host.calls;
  g_host.module_id = module_id;
  g_host.pid = pid;
  g_host.tid = tid;
  g_host.code = code;
  g_host.in_pointer = in;
  const auto* bytes = static_cast<const std::uint8_t*>(in);
  // The bytes are copied during the call because a wrapper may build its block on its own stack.
  // in_pointer is kept for comparison only. A null input counts as length 0, which gives an empty
  // range.
  g_host.in.assign(bytes, bytes + (in ? in_length : 0));
  g_host.out = out;
  g_host.out_length = out_length ? *out_length : 0xFFFFFFFF;
  g_host.had_result = result != nullptr;
  // The result is written even when the status reports a failure, so a wrapper that forgets to
  // look at the status is caught by its answer.
  if (result) *result = g_host.result;
  return g_host.status;
}

// Copies the record out, since the byte vector need not be aligned for T. Bytes that were not sent
// stay zero. Pointers inside the record still refer to the caller's memory.
template <class T>
T As(const std::vector<std::uint8_t>& bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
  return value;
}

class HostServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host = HostCall{};
    SetHostCallback(kId, &RecordingHost);
  }
  // The callback is shared by the whole process, so it is taken away again and later tests do not
  // call into this recorder.
  void TearDown() override { SetHostCallback(0, nullptr); }
};

TEST_F(HostServicesTest, NoCallbackAnswers14) {
  SetHostCallback(0, nullptr);
  EXPECT_EQ(CallHost(HOST_MODAL_BEGIN, 0, 0, nullptr, 0, nullptr, nullptr, nullptr), kStatusNotInitialised);
  // With no host to ask, the answer is the assumed one handed in, here 7.
  EXPECT_EQ(HostShowMessage(u"т", 0, kMessageInformation, 7, 0), 7u);
  EXPECT_EQ(g_host.calls, 0);
}

// Each wrapper: the host's status and result, and what it answers then.
struct AnswerCase {
  const char* what;
  std::function<DWORD()> call;
  DWORD code;
  DWORD status;
  DWORD result;
  DWORD answer;
};

TEST_F(HostServicesTest, EachWrapperAnswersTheHostOrItsFallBack) {
  static const WCHAR kText[] = u"Сообщение";
  // The wrappers appear with a status of 0 and with a failing one. A message answered 6 gives 6,
  // but with status 12 it gives the assumed 7 although the host still wrote 6. Others fall back to
  // 0 or 1, and those without a result of their own answer the status itself.
  const std::vector<AnswerCase> cases = {
      {"message answered", [] { return HostShowMessage(kText, 0x34, kMessageAskUser, 7, 5); }, HOST_MESSAGE, 0, 6, 6},
      {"message failed", [] { return HostShowMessage(kText, 0x34, kMessageAskUser, 7, 5); }, HOST_MESSAGE, 12, 6, 7},
      {"message copy", [] { return HostShowMessageCopy(kText, 0, kMessageWarning, 1, 0); }, HOST_MESSAGE, 0, 6, 6},
      {"message copy failed", [] { return HostShowMessageCopy(kText, 0, kMessageWarning, 1, 0); }, HOST_MESSAGE, 8, 6, 1},
      {"report", [] { return HostReportResults(5, nullptr, 0, 10, 1, 2); }, HOST_REPORT_RESULTS, 0, 4, 4},
      {"report failed", [] { return HostReportResults(5, nullptr, 0, 10, 1, 2); }, HOST_REPORT_RESULTS, 7, 4, 1},
      {"relay", [] { char reply[8]; return HostRelay("ab", 2, reply, 8); }, HOST_RELAY, 0, 0, 0},
      {"relay failed", [] { char reply[8]; return HostRelay("ab", 2, reply, 8); }, HOST_RELAY, 12, 0, 12},
      {"option", [] { return HostOption(3, nullptr, nullptr, "abcd", 4, u"имя"); }, HOST_OPTION, 0, 9, 9},
      {"option failed", [] { return HostOption(3, nullptr, nullptr, "abcd", 4, nullptr); }, HOST_OPTION, 7, 9, 0},
      {"profile key", [] { return HostOpenProfileKey(u"Профиль", 1, 2); }, HOST_OPEN_PROFILE_KEY, 0, 0x80, 0x80},
      {"profile key failed", [] { return HostOpenProfileKey(nullptr, 1, 2); }, HOST_OPEN_PROFILE_KEY, 8, 0x80, 0},
      {"balloon", [] { return HostBalloon(1, 3000, u"шар"); }, HOST_BALLOON, 0, 0, 0},
      {"balloon failed", [] { return HostBalloon(1, 3000, nullptr); }, HOST_BALLOON, 7, 0, 7},
      {"named value", [] { return HostNamedValue("name", 5); }, HOST_NAMED_VALUE, 0, 3, 3},
      {"named value failed", [] { return HostNamedValue("name", 5); }, HOST_NAMED_VALUE, 7, 3, 0},
      {"control centre", [] { return HostToControlCentre(ModuleId("CCPl"), MOD_SETTINGS_CHANGED, 1, 2, nullptr, 0, nullptr, nullptr, nullptr); },
       HOST_TO_CONTROL_CENTRE, 0, 0, 0},
      {"control centre failed", [] { return HostToControlCentre(ModuleId("CCPl"), MOD_SETTINGS_CHANGED, 1, 2, nullptr, 0, nullptr, nullptr, nullptr); },
       HOST_TO_CONTROL_CENTRE, 12, 0, 12},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that the call count of 1 is the case's own. Status and result have
    // to be set after this, or they would be lost.
    g_host = HostCall{};
    g_host.status = c.status;
    g_host.result = c.result;
    EXPECT_EQ(c.call(), c.answer);
    EXPECT_EQ(g_host.calls, 1);
    EXPECT_EQ(g_host.code, c.code);
    EXPECT_EQ(g_host.module_id, kId);
  }
}

TEST_F(HostServicesTest, MessageBlockIsTextStyleAnswerKind) {
  static const WCHAR kText[] = u"Вопрос";
  HostShowMessage(kText, 0x34, kMessageAskUser, 7, 1234);
  ASSERT_EQ(g_host.in.size(), sizeof(HostMessageBlock));
  auto block = As<HostMessageBlock>(g_host.in);
  // This compares addresses: the plain wrapper sends the caller's own text pointer.
  EXPECT_EQ(block.text, kText);
  EXPECT_EQ(block.style, 0x34u);
  EXPECT_EQ(block.assumed_answer, 7u);
  EXPECT_EQ(block.kind, kMessageAskUser);
  EXPECT_EQ(g_host.pid, 1234u);
  EXPECT_TRUE(g_host.had_result);
  // The copy sends a text of its own with the same characters.
  HostShowMessageCopy(kText, 0, 1, 1, 0);
  block = As<HostMessageBlock>(g_host.in);
  // Again only addresses are compared, so the test does not rely on the copied text outliving the
  // call.
  EXPECT_NE(block.text, kText);
}

TEST_F(HostServicesTest, ControlCentreHeadPrecedesTheData) {
  HostToControlCentre(ModuleId("CCPl"), 0x10014, 11, 22, "xyz", 3, nullptr, nullptr, nullptr);
  // Five words of head make 20 bytes, and the three data bytes follow without padding.
  ASSERT_EQ(g_host.in.size(), 23u);
  const auto head = As<HostControlCentreHead>(g_host.in);
  EXPECT_EQ(head.word0, 4u);
  EXPECT_EQ(head.module_id, ModuleId("CCPl"));
  EXPECT_EQ(head.command, 0x10014u);
  EXPECT_EQ(head.word3, 4u);
  EXPECT_EQ(head.data_length, 3u);
  EXPECT_EQ(std::string(g_host.in.begin() + 20, g_host.in.end()), "xyz");
  EXPECT_EQ(g_host.pid, 11u);
  EXPECT_EQ(g_host.tid, 22u);
}

TEST_F(HostServicesTest, OptionSendsItsHeadAndDataBelow513Bytes) {
  char out[4];
  DWORD out_length = 4;
  HostOption(0x21, out, &out_length, "\x01\x00\x00\x00", 4, u"Параметр");
  // The head takes 144 bytes and the data starts right behind it, so 4 bytes of data make 148.
  ASSERT_EQ(g_host.in.size(), 148u);
  const auto head = As<HostOptionHead>(g_host.in);
  EXPECT_EQ(head.size, 144u);
  EXPECT_EQ(head.option_id, 0x21u);
  EXPECT_EQ(head.data_offset, 144u);
  EXPECT_EQ(head.data_length, 4u);
  EXPECT_EQ(std::u16string(head.name), u"Параметр");
  EXPECT_EQ(g_host.in[144], 1);
  EXPECT_EQ(g_host.out, out);
  EXPECT_EQ(g_host.out_length, 4u);
  std::vector<char> big(513);
  g_host = HostCall{};
  // One byte over the limit is refused before the host is called, while 512 bytes still go out.
  // Both answer 0 because the recorded result is 0, so only the call count tells them apart.
  EXPECT_EQ(HostOption(1, nullptr, nullptr, big.data(), 513, nullptr), 0u);
  EXPECT_EQ(g_host.calls, 0);
  EXPECT_EQ(HostOption(1, nullptr, nullptr, big.data(), 512, nullptr), 0u);
  EXPECT_EQ(g_host.calls, 1);
}

TEST_F(HostServicesTest, FixedRecordsCarryTheirSizesAndCutTheirTexts) {
  // The record is three words and 128 bytes of name, 140 in all. That leaves room for 63
  // characters and the terminator, so the 80 given are cut.
  HostOpenProfileKey(std::u16string(80, u'к').c_str(), 1, 2);
  ASSERT_EQ(g_host.in.size(), 140u);
  const auto key = As<HostProfileKeyRequest>(g_host.in);
  EXPECT_EQ(key.size, 140u);
  EXPECT_EQ(key.word1, 1u);
  EXPECT_EQ(key.word2, 2u);
  EXPECT_EQ(std::u16string(key.name), std::u16string(63, u'к'));

  HostBalloon(2, 5000, u"Найден вирус");
  ASSERT_EQ(g_host.in.size(), 268u);
  const auto balloon = As<HostBalloonRequest>(g_host.in);
  EXPECT_EQ(balloon.size, 268u);
  EXPECT_EQ(balloon.kind, 2u);
  EXPECT_EQ(balloon.display_ms, 5000u);
  EXPECT_EQ(std::u16string(balloon.text), u"Найден вирус");

  HostNamedValue(std::string(100, 'n').c_str(), 0xABCD);
  // 80 characters, their terminator and a 4-byte value make 85. The value therefore starts at
  // offset 81, which is not aligned, and has to be copied out with memcpy.
  ASSERT_EQ(g_host.in.size(), 85u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_host.in.data())), std::string(80, 'n'));
  DWORD value;
  std::memcpy(&value, g_host.in.data() + 81, 4);
  EXPECT_EQ(value, 0xABCDu);

  HostReportResults(3, nullptr, 4, 14, 5, 6);
  ASSERT_EQ(g_host.in.size(), sizeof(HostReportBlock));
  const auto report = As<HostReportBlock>(g_host.in);
  EXPECT_EQ(report.count, 4u);
  EXPECT_EQ(report.report_kind, 14u);
  EXPECT_EQ(report.word3, 5u);
  EXPECT_EQ(report.word4, 6u);
  EXPECT_EQ(report.zero, 0u);
}

TEST_F(HostServicesTest, RelayPassesTheReplyBufferAndItsCapacity) {
  char reply[32];
  HostRelay("data", 4, reply, sizeof(reply));
  EXPECT_EQ(g_host.in_pointer != nullptr, true);
  // The relay puts no head of its own before the data: the host sees exactly the four bytes given.
  EXPECT_EQ(std::string(g_host.in.begin(), g_host.in.end()), "data");
  EXPECT_EQ(g_host.out, reply);
  EXPECT_EQ(g_host.out_length, 32u);
}

}  // namespace
}  // namespace orvex
