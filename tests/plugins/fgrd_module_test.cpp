// svc_fgrd loaded into this process with a host of the test's and a test
// driver that serves "FGRD" here: what Linux cannot produce (fetched
// events, floppy boot sectors, the System Restore store, network paths),
// and the module's codes, port protocol and statistics.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/message_doc.h"
#include "common/profiles.h"
#include "common/registry_access.h"
#include "common/string_blocks.h"
#include "common/result_records.h"
#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/ports.h"
#include "platform/served_devices.h"
#include "platform/system.h"
#include "platform/text.h"
#include "plugins/fgrd/fgrd_records.h"
#include "plugins/fgrd/fgrd_settings.h"
#include "plugins/framework/plugin_interface.h"
#include "tests/support/child_process.h"
#include "tests/support/service_module_test.h"
#include "tests/support/test_root.h"

namespace orvex::fgrd {
namespace {

using orvex::testing::RootedTest;
using orvex::testing::WaitUntil;

constexpr DWORD kFgrdId = ModuleId("FGRD");

// ---- The host ---------------------------------------------------------------------

struct Report {
  // The texts are copies, since the result block they come from is only lent for the length of the
  // report call.
  std::u16string display, object, infection, status;
  std::uint32_t kind_a, buttons;
};

// Shared between the test and the threads of the module. The lock guards the lists and
// profile_key; the atomic members can be set by a test while calls are under way.
struct Host {
  std::mutex lock;
  std::vector<DWORD> codes;
  std::vector<std::u16string> scanned;  // object names of scans
  std::vector<std::u16string> quarantined;
  std::vector<Report> reports;
  std::vector<std::uint32_t> statistics;
  std::vector<std::u16string> status_texts;
  std::atomic<std::uint32_t> scan_flags{0};
  std::atomic<std::uint32_t> report_answer{1};
  // -1 sets no limit. With 1 the first report gets report_answer, and the second and later ones
  // get 0x1000000.
  std::atomic<int> reports_before_end{-1};  // then the answer ends the matter
  // Host options: answered only while set; each call as {id, set, value}.
  std::atomic<bool> answer_options{false};
  std::vector<std::array<std::uint32_t, 3>> options;
  win::HKEY profile_key = 0;  // what HOST_OPEN_PROFILE_KEY hands out
};
// The callback has no context argument, so it finds its host here. The pointer has to stay valid
// until the module is unloaded, because its threads may call until then.
Host* g_host = nullptr;

// The lock is held for the whole call and is not recursive. A test must therefore release it
// before it calls into the module, or a host call made on the way would wait forever.
DWORD ORVEX_STDCALL TestHost(DWORD, DWORD, DWORD, DWORD code, const void* in, DWORD in_length, void* out,
                             DWORD* out_length, DWORD* result) {
  Host& h = *g_host;
  std::lock_guard<std::mutex> hold(h.lock);
  h.codes.push_back(code);
  if (code == HOST_STATISTICS && in_length >= sizeof(HostStatistics)) {
    HostStatistics s;
    std::memcpy(&s, in, sizeof(s));
    h.statistics.push_back(s.scanned);
  }
  if (code == HOST_STATUS_TEXT) h.status_texts.emplace_back(static_cast<const char16_t*>(in));
  if (code == HOST_OPTION) {
    // Options are refused until a test asks for them, so the option calls made during start
    // neither change settings nor fill the list.
    if (!h.answer_options) return 1;  // fails: the defaults stay
    HostOptionHead head;
    std::memcpy(&head, in, sizeof(head));
    std::uint32_t value = 0;
    // The offset counts from the start of the input. A call with data sets the option, and one
    // without data asks for its value.
    if (head.data_length >= 4) std::memcpy(&value, static_cast<const std::uint8_t*>(in) + head.data_offset, 4);
    h.options.push_back({head.option_id, head.data_length != 0, value});
    if (!head.data_length && out && out_length && *out_length >= 4) {
      // The two answers differ so that a test can follow each of them: 2 and 5 must come back in
      // the set calls that follow the questions.
      value = head.option_id == 0x20000 ? 2u : 5u;
      std::memcpy(out, &value, 4);
      *out_length = 4;
    }
    if (result) *result = 1;
    return 0;
  }
  if (code == HOST_OPEN_PROFILE_KEY) {
    if (result) *result = h.profile_key;
    // The key is handed out once. Later requests get 0 and not a handle that is already closed.
    h.profile_key = 0;  // the module closes it
    return 0;
  }
  if (code != HOST_SCAN_OBJECT) return 0;
  ScanObjectRequest r;
  std::memcpy(&r, in, sizeof(r));
  // One code serves three purposes, told apart by the request: kind_a 0x10000 is a quarantine
  // copy, options 4 with bit 4 in param_a is a report, and the rest are scans. The quarantine test
  // has to come first so that such a request is not logged as one of the others.
  if (r.kind_a == 0x10000) {
    h.quarantined.emplace_back(r.object_name);
    if (result) *result = 0x10000;
  } else if (r.options == 4 && (r.param_a & 4)) {
    Report report{r.display_name, u"", u"", u"", r.kind_a, r.kind_b};
    std::vector<ResultItem> items;
    // In a report the block comes from the module and is read here. In the scan branch the same
    // field is where the host stores its block, or null for none.
    auto* block = static_cast<const ResultBlock*>(*r.result_block);
    if (RebaseResultBlock(block, block->total_size, &items) && !items.empty()) {
      report.object = items[0].object;
      report.infection = items[0].infection;
      report.status = items[0].status;
    }
    h.reports.push_back(report);
    std::uint32_t answer = h.report_answer;
    // The new report is already in the list. With a limit of 1 the first gives 1 > 1, which is
    // false, and the second gives 2 > 1, which ends the matter.
    if (h.reports_before_end >= 0 && static_cast<int>(h.reports.size()) > h.reports_before_end) answer = 0x1000000;
    if (result) *result = answer;
  } else {
    h.scanned.emplace_back(r.object_name);
    if (r.result_flags) *r.result_flags = h.scan_flags;
    if (r.result_block) *r.result_block = nullptr;
    if (result) *result = h.scan_flags;
  }
  return 0;
}

// ---- The test driver --------------------------------------------------------------

class TestDriver {
 public:
  // The handler keeps a pointer to this object, so the server has to be stopped before the object
  // goes; the destructor does that first.
  bool Serve() {
    return server_.Serve(u"FGRD", [this](std::shared_ptr<win::DeviceCall> call) { OnCall(std::move(call)); }) ==
           win::ERROR_SUCCESS;
  }
  ~TestDriver() {
    // The order matters: OnCall can add threads to senders_, so the server stops before the loop
    // walks the list. Each thread must be joined, since destroying a running std::thread ends the
    // process.
    server_.Stop();
    if (port_) win::CloseHandle(port_);
    for (std::thread& t : senders_) t.join();
  }
  // The driver's end of the module's port.
  bool Connect() {
    win::UNICODE_STRING name;
    win::RtlInitUnicodeString(&name, u"\\Device\\FgrdPort");
    // The port exists only once the module has created it during its start, so the connection is
    // tried again until it succeeds or the wait gives up.
    return WaitUntil([&] {
      return win::NtConnectPort(&port_, &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
             win::STATUS_SUCCESS;
    });
  }
  // One scan request; the verdict word, or -1 when the call failed.
  long Request(std::uint32_t command, std::u16string_view name, bool inline_name, std::uint8_t kind = 0,
               std::uint16_t type = win::LPC_REQUEST) {
    FgrdPortRequest message{}, reply{};
    message.command = command;
    message.process_id = static_cast<std::uint32_t>(getpid());
    message.kind = kind;
    message.name_length = static_cast<std::uint16_t>(name.size());
    std::size_t used = 0;
    if (inline_name) {
      // Writes the packed form: U+041F becomes 00 1F 04. The name has to fit the message's name
      // field, 284 - 43 = 241 bytes, so longer names go by id.
      message.name_flags = kNameInline | kNamePacked;
      for (char16_t c : name) {
        if (c >= 1 && c <= 255) {
          message.name[used++] = static_cast<std::uint8_t>(c);
        } else {
          message.name[used++] = 0;
          message.name[used++] = static_cast<std::uint8_t>(c);
          message.name[used++] = static_cast<std::uint8_t>(c >> 8);
        }
      }
    } else {
      // The lock covers only this block. The module asks for the name with FGRD_IOCTL_GET_NAME
      // while the request below is waiting, and OnCall needs the same lock to answer.
      std::lock_guard<std::mutex> hold(lock_);
      const std::uint32_t id = next_name_++;
      names_[id] = std::u16string(name);
      std::memcpy(message.name, &id, 4);
      used = 4;
    }
    // DataLength leaves out the port header but counts the fields between the header and the name,
    // and then the bytes of the name really used.
    message.head.DataLength = static_cast<win::USHORT>(kPortNameOffset + used - sizeof(win::PORT_MESSAGE));
    message.head.Type = type;
    if (type != win::LPC_REQUEST) {
      // Not a request: the module drops it without reply.
      return win::NtRequestWaitReplyPort(port_, &message.head, &reply.head) == win::STATUS_SUCCESS ? reply.command : -1;
    }
    // -1 cannot be confused with a verdict, which is 0 for allow and 1 for deny.
    if (win::NtRequestWaitReplyPort(port_, &message.head, &reply.head) != win::STATUS_SUCCESS) return -1;
    return reply.command;
  }
  void Queue(const FgrdDriverEvent& event) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(event);
  }
  // Each floppy check takes one answer from the front. When none is left, the driver answers with
  // a zeroed event, which means no infection.
  void QueueFloppy(const FgrdDriverEvent& answer) {
    std::lock_guard<std::mutex> hold(lock_);
    floppy_.push_back(answer);
  }
  void SetStatistics(std::uint32_t total, std::uint32_t changes) {
    std::lock_guard<std::mutex> hold(lock_);
    statistics_.scanned = total;
    statistics_.changes = changes;
  }
  // Returns a copy, so the caller can go through it while further calls arrive.
  std::vector<DWORD> Codes() {
    std::lock_guard<std::mutex> hold(lock_);
    return codes_;
  }
  std::vector<std::uint32_t> Acks() {
    std::lock_guard<std::mutex> hold(lock_);
    return acks_;
  }
  std::vector<std::uint32_t> FloppyDrives() {
    std::lock_guard<std::mutex> hold(lock_);
    return floppy_drives_;
  }
  // Goes through Codes(), which takes the lock, so it must not be called by code that already
  // holds it.
  int Count(DWORD code) {
    int n = 0;
    for (DWORD c : Codes()) n += c == code;
    return n;
  }

 private:
  // Holds the lock from the first line to the last. Nothing in here may wait for the module, whose
  // next step can be another call into this function.
  void OnCall(std::shared_ptr<win::DeviceCall> call) {
    std::unique_lock<std::mutex> hold(lock_);
    codes_.push_back(call->code());
    switch (call->code()) {
      case FGRD_IOCTL_FETCH_EVENT: {
        // A fetch is answered at once even with an empty queue. The reply is then all zero, and
        // since keys start at 1, key 0 marks it as no event.
        FgrdFetchReply reply{};
        if (!events_.empty()) {
          reply.key = next_key_++;
          reply.event = events_.front();
          events_.pop_front();
        }
        call->Complete(0, &reply, sizeof(reply));
        return;
      }
      case FGRD_IOCTL_ACK_EVENT: {
        std::uint32_t key = 0;
        if (call->input().size() >= 4) std::memcpy(&key, call->input().data(), 4);
        acks_.push_back(key);
        call->Complete(0);
        return;
      }
      case FGRD_IOCTL_STATISTICS:
        call->Complete(0, &statistics_, sizeof(statistics_));
        return;
      case FGRD_IOCTL_CHECK_FLOPPY: {
        FgrdFloppyRequest request{};
        std::memcpy(&request, call->input().data(), std::min(call->input().size(), sizeof(request)));
        floppy_drives_.push_back(std::uint32_t{request.drive});  // a packed field, copied
        FgrdDriverEvent answer{};
        if (!floppy_.empty()) {
          answer = floppy_.front();
          floppy_.pop_front();
        }
        call->Complete(0, &answer, sizeof(answer));
        return;
      }
      case FGRD_IOCTL_WAIT:
        // The call stays open and is answered only when the driver is detached.
        waits_.push_back(call);
        return;
      case FGRD_IOCTL_DETACH: {
        std::uint32_t zero = 0;
        // Ends all the open waits, so that no thread of the module is left waiting for a driver it
        // has detached.
        for (auto& wait : waits_) wait->Complete(0, &zero, 4);
        waits_.clear();
        call->Complete(0, &zero, std::min<DWORD>(4, call->output_size()));
        return;
      }
      case FGRD_IOCTL_GET_NAME: {
        std::uint32_t id = 0;
        std::memcpy(&id, call->input().data(), 4);
        std::vector<std::uint8_t> out(kNameBufferSize, 0);
        const std::u16string& name = names_[id];
        // At most 511 characters or 1022 bytes are copied into the zeroed 1025-byte buffer, so a
        // terminator always follows the name.
        std::memcpy(out.data(), name.data(), std::min<std::size_t>(name.size(), 511) * 2);
        call->Complete(0, out.data(), static_cast<DWORD>(out.size()));
        return;
      }
      case FGRD_IOCTL_RELEASE: {
        std::uint32_t zero = 0;
        call->Complete(0, &zero, std::min<DWORD>(4, call->output_size()));
        // The call is completed first, and the stop request goes out on a thread of its own: it
        // waits for a worker's reply, which must not happen under the lock. Its empty inline name
        // keeps Request from taking the lock too. Without a connected port there is no worker to
        // stop, and nothing is sent.
        const win::HANDLE port = port_;
        if (port)
          senders_.emplace_back([this] { Request(kPortCommandStop, u"", true); });
        return;
      }
      // The other codes are only counted: they succeed, with a zero in as much of the output as
      // there is room for.
      default: {
        std::uint32_t zero = 0;
        call->Complete(0, &zero, std::min<DWORD>(4, call->output_size()));
      }
    }
  }

  win::DeviceServer server_;
  std::mutex lock_;
  std::vector<DWORD> codes_;
  std::deque<FgrdDriverEvent> events_, floppy_;
  std::vector<std::uint32_t> acks_, floppy_drives_;
  std::vector<std::shared_ptr<win::DeviceCall>> waits_;
  FgrdDriverStatistics statistics_{};
  std::map<std::uint32_t, std::u16string> names_;
  std::uint32_t next_name_ = 1, next_key_ = 1;
  win::HANDLE port_ = 0;
  std::vector<std::thread> senders_;
};

// ---- The module -------------------------------------------------------------------

class FgrdModuleTest : public testing::ServiceModuleTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    // The host has to be in place before the module is loaded, because the module receives
    // TestHost at that moment and may call it.
    host_ = std::make_unique<Host>();
    g_host = host_.get();
    InitReply reply;
    ASSERT_NO_FATAL_FAILURE(LoadModule(ORVEX_FGRD_PLUGIN, kFgrdId, &TestHost, &reply));
    EXPECT_EQ(reply.size, 8u);
    EXPECT_EQ(reply.status_block_size, 4u);
  }
  void TearDown() override {
    // The module goes first, while driver and host still answer: its unload sends release and
    // detach calls and waits for its workers. Only then can the driver be destroyed and the host
    // pointer cleared.
    UnloadModule();
    driver_.reset();
    g_host = nullptr;
    win::ResetEmulatedPlatformForTesting();
    RootedTest::TearDown();
  }
  // In these tests 1 means running, 2 loaded but switched off, and 4 no driver in use.
  DWORD State() {
    DWORD state = 0;
    Call(MOD_GET_STATE, nullptr, 0, nullptr, nullptr, &state);
    return state;
  }
  // The test driver serving, the module started on it and connected.
  void StartWithDriver() {
    driver_ = std::make_unique<TestDriver>();
    // The device must be served before the start, or the module finds no driver and runs without
    // one.
    ASSERT_TRUE(driver_->Serve());
    // The start waits for the driver to connect to the port. It runs on another thread so that
    // this one can make the connection it waits for.
    std::thread start([this] { Call(MOD_START, nullptr, 0, nullptr, nullptr, nullptr); });
    ASSERT_TRUE(driver_->Connect());
    start.join();
    EXPECT_EQ(State(), 1u);
  }
  // An infected event of the file at the NT path.
  static FgrdDriverEvent Event(std::uint8_t kind, const std::u16string& path, std::uint32_t volume_offset) {
    FgrdDriverEvent e{};
    e.kind = kind;
    e.infected = 1;
    // The terminator is copied with the path. A byte copy is used because the fields of the event
    // are packed.
    std::memcpy(e.path, path.c_str(), (std::min<std::size_t>(path.size(), 499) + 1) * 2);
    std::strcpy(e.infiltration, "@Worm.Test.A");
    e.cleaning_code = 16;
    e.finding_flags = 1;
    e.process_id = static_cast<std::uint32_t>(getpid());
    e.volume_offset = volume_offset;
    return e;
  }
  // The NT device path of a file of the root, and where its volume part
  // begins.
  std::pair<std::u16string, std::uint32_t> DevicePath(const std::string& linux_path) {
    const std::u16string dos = win::LinuxToWindowsPath(linux_path);
    WCHAR device[260] = {};
    win::QueryDosDeviceW(dos.substr(0, 2).c_str(), device, 260);
    // The DOS path's "X:" is replaced by the device name. The offset is the length of that name,
    // so it points at the backslash that begins the path within the volume.
    return {device + dos.substr(2), static_cast<std::uint32_t>(win::lstrlenW(device))};
  }
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> hold(host_->lock);
    return host_->reports;
  }

  std::unique_ptr<Host> host_;
  std::unique_ptr<TestDriver> driver_;
};

TEST_F(FgrdModuleTest, StateOptionsAndControlCodesBeforeAnyDriver) {
  EXPECT_EQ(State(), 4u);  // before Start
  struct Option {
    DWORD id, out_size, status, answer, word;
  };
  // The third number is the expected status. Id 0x410000 succeeds with 4 bytes of room and is
  // refused with 10 for 3 bytes, and the unknown id 2 gets 10 as well.
  const Option options[] = {
      {4, 4, 0, 0, 0},      {0x4000, 4, 0, 0, 0}, {6, 4, 0, 1, 0},        {0x4001, 4, 0, 1, 0},
      {0x310000, 4, 0, 1, 1}, {0x410000, 4, 0, 1, 1}, {0x410000, 3, 10, 0, 0}, {2, 4, 10, 0, 0},
  };
  for (const Option& o : options) {
    // 0xEE is no expected answer, so an output that was not written shows up in the comparison.
    std::uint32_t out[2] = {0xEE, 0xEE};
    DWORD length = o.out_size, word = 0xEE;
    EXPECT_EQ(Call(MOD_QUERY_OPTION, &o.id, 4, out, &length, &word), o.status) << o.id;
    if (o.status != 0) continue;
    EXPECT_EQ(out[0], o.answer) << o.id;
    EXPECT_EQ(word, o.word) << o.id;
    EXPECT_EQ(length, 4u);
  }
  struct Code {
    DWORD code, in_length;
    bool result;
    DWORD status, word;
  };
  const std::uint32_t input[2] = {0, 0};
  // 0x30003 needs 4 bytes of input and a place for the result; if either is missing the status is
  // 8. The unknown code gets 7. After a failure the word must still be 0xEE, so refused calls do
  // not touch the result.
  const Code codes[] = {
      {0x30003, 3, true, 8, 0xEE}, {0x30003, 4, true, 0, 0}, {0x30003, 4, false, 8, 0xEE},
      {0x30002, 0, false, 8, 0xEE}, {0x30002, 0, true, 0, 0}, {0x3FFFF, 0, true, 7, 0xEE},
  };
  for (const Code& c : codes) {
    DWORD word = 0xEE;
    EXPECT_EQ(Call(c.code, c.in_length ? input : nullptr, c.in_length, nullptr, nullptr, c.result ? &word : nullptr),
              c.status)
        << std::hex << c.code << " " << c.in_length;
    if (c.result) EXPECT_EQ(word, c.word) << std::hex << c.code;
  }
}

TEST_F(FgrdModuleTest, WithoutADriverTheModuleRunsUnloaded) {
  Call(MOD_START, nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(State(), 4u);
  DWORD word = 0;
  EXPECT_EQ(Call(0x30002, nullptr, 0, nullptr, nullptr, &word), 0u);
  // This code numbers the states in its own way: 2 here goes with 4 from MOD_GET_STATE.
  EXPECT_EQ(word, 2u);
  // The status text says it does not run.
  std::lock_guard<std::mutex> hold(host_->lock);
  ASSERT_FALSE(host_->status_texts.empty());
  EXPECT_EQ(host_->status_texts.back(), u"Резидентная защита не запущена");
}

TEST_F(FgrdModuleTest, PortRequestsGetVerdictsAndCommandTwoEndsOneWorker) {
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  host_->scan_flags = 0x2000;
  // The request waits for its reply, so the host's flags can be changed between two requests
  // without a race. 0x2000 is denied with 1, and 0x3000, infected and cleaned, is allowed with 0.
  EXPECT_EQ(driver_->Request(kPortCommandScan, u"a\u041Fb", true), 1);
  host_->scan_flags = 0x3000;
  // 300 of these characters would take 900 bytes packed, far more than the message holds, so the
  // name is passed by id and fetched by the module.
  EXPECT_EQ(driver_->Request(kPortCommandScan, std::u16string(300, u'\u0444'), false), 0);
  host_->scan_flags = 0;
  {
    std::lock_guard<std::mutex> hold(host_->lock);
    ASSERT_EQ(host_->scanned.size(), 2u);
    EXPECT_EQ(host_->scanned[0], u"?K?a\u041Fb");
    EXPECT_EQ(host_->scanned[1], u"?K?" + std::u16string(300, u'\u0444'));
  }
  // Command 2 is answered with 0 and ends one worker: the other still
  // answers.
  EXPECT_EQ(driver_->Request(kPortCommandStop, u"", true), 0);
  EXPECT_EQ(driver_->Request(kPortCommandScan, u"x", true), 0);
  // The second request shows that the remaining worker returns to the port after an answer and
  // does not end with its first one.
  EXPECT_EQ(driver_->Request(kPortCommandScan, u"y", true), 0);
  {
    std::lock_guard<std::mutex> hold(host_->lock);
    // Two scans from before and two after the stop: the stop command itself must not reach the
    // scanner.
    EXPECT_EQ(host_->scanned.size(), 4u);
  }
  // The unload stops the rest without hanging, and detaches the driver.
  const DWORD timeout = 2000;
  const auto start = std::chrono::steady_clock::now();
  Call(MOD_UNINIT, &timeout, 4, nullptr, nullptr, nullptr);
  // The module has been shut down by hand, so the fixture must not use its entry point again.
  ioctl_ = nullptr;
  // The bound is well above the 2000 ms given to the module and only catches a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // Each release call makes the test driver send one stop command through the port.
  EXPECT_EQ(driver_->Count(FGRD_IOCTL_RELEASE), 2);
  EXPECT_EQ(driver_->Count(FGRD_IOCTL_DETACH), 1);
  EXPECT_EQ(driver_->Count(FGRD_IOCTL_PREPARE_STOP), 0);  // the driver is kept
}

TEST_F(FgrdModuleTest, StatisticsSendWhatChangedSinceTheLastReport) {
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  auto sent = [&] {
    std::lock_guard<std::mutex> hold(host_->lock);
    return host_->statistics;
  };
  driver_->SetStatistics(10, 1);
  // Each step waits until its report has arrived. Otherwise the module could see two changes at
  // once and send one sum for both.
  ASSERT_TRUE(WaitUntil([&] { return sent().size() == 1; }));
  driver_->SetStatistics(15, 2);
  ASSERT_TRUE(WaitUntil([&] { return sent().size() == 2; }));
  // The total is the same and only the change count moved. A report is still sent, with 0, so it
  // is the change count that triggers it.
  driver_->SetStatistics(15, 3);
  ASSERT_TRUE(WaitUntil([&] { return sent().size() == 3; }));
  // A restarted driver counts from the start: the total itself.
  driver_->SetStatistics(4, 4);
  ASSERT_TRUE(WaitUntil([&] { return sent().size() == 4; }));
  // The amounts are 10, 15 - 10 = 5, 15 - 15 = 0, and then 4, since a total below the last one is
  // taken whole.
  EXPECT_EQ(sent(), (std::vector<std::uint32_t>{10, 5, 0, 4}));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(host_->lock);
    // The status text shows the driver's own total, 4, and not the sum of the sent amounts, 19.
    // The escape \x1B ends before the R because R is no hex digit.
    return host_->status_texts.back().find(u"Проверено:\x1BR4\r") != std::u16string::npos;
  }));
}

TEST_F(FgrdModuleTest, FetchedCreationsAreQuarantinedAndReported) {
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  struct Case {
    std::uint8_t kind;
    const char* file;
  };
  const Case cases[] = {{kEventCreate, "created.exe"}, {kEventCreateOther, "other.exe"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(orvex::testing::WriteFileBytes(Path(c.file), "infected"));
    // Events carry NT device paths, so the file's Linux path is translated first.
    auto [path, offset] = DevicePath(Path(c.file));
    driver_->Queue(Event(c.kind, path, offset));
  }
  ASSERT_TRUE(WaitUntil([&] { return Reports().size() == 2; })) << Reports().size();
  // The report is queued before the copy is made; the acknowledgement
  // follows the removal.
  ASSERT_TRUE(WaitUntil([&] { return driver_->Acks().size() == 2; }));
  for (const Case& c : cases) EXPECT_FALSE(std::filesystem::exists(Path(c.file))) << c.file;
  // Keys are given out from 1 in the order of the fetches, so this list shows that both events
  // were acknowledged once and in order.
  EXPECT_EQ(driver_->Acks(), (std::vector<std::uint32_t>{1, 2}));
  for (const Report& r : Reports()) {
    EXPECT_NE(r.status.find(u"Файл помещен на карантин. Вы можете закрыть это окно."), std::u16string::npos);
    EXPECT_NE(r.status.find(u"%ACTION=AQ%ACTION=AD"), std::u16string::npos);
    EXPECT_EQ(r.kind_a, 1u);  // the file is gone
  }
  std::lock_guard<std::mutex> hold(host_->lock);
  ASSERT_EQ(host_->quarantined.size(), 2u);
  // The event named the file by its NT path, but the quarantine request has to carry the DOS path.
  EXPECT_EQ(host_->quarantined[0], win::LinuxToWindowsPath(Path("created.exe")));
}

TEST_F(FgrdModuleTest, FloppyAnswersAreReportedWhileTheyFollowAtShutdown) {
  std::filesystem::create_directories(Path("floppy"));
  // The drive letter and the disk image are set up before the start. The image has the size of a
  // 1.44 MB disk, 2880 sectors of 512 bytes.
  ASSERT_TRUE(win::DefineDosDrive(u'A', Path("floppy"), win::DRIVE_REMOVABLE));
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("floppy.img"), std::string(1474560, '\0')));
  ASSERT_TRUE(win::DefineDiskImage(u"A:", Path("floppy.img")));
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  FgrdDriverEvent answer{};
  answer.kind = kEventFloppyBoot;
  answer.infected = 1;
  std::strcpy(answer.infiltration, "Boot.Test");
  answer.check_key_flags = 0xC000;  // cleared before the report
  // Three answers wait but only two may be taken. The check goes on while infected answers follow,
  // and has to stop at the host's answer to the second report.
  for (int i = 0; i < 3; ++i) driver_->QueueFloppy(answer);
  host_->reports_before_end = 1;  // the answer to the second report ends it
  const DWORD shutdown = 0xFFFFFFFF;
  DWORD result = 0;
  EXPECT_EQ(Call(MOD_QUERY_SHUTDOWN, &shutdown, 4, nullptr, nullptr, &result), 0u);
  EXPECT_EQ(result, 1u);
  const std::vector<Report> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].display, u"noname");
  EXPECT_NE(reports[0].object.find(u"%NAME=\"?BOOT:A:\"%ITYPE=BOOT"), std::u16string::npos);
  EXPECT_NE(reports[0].status.find(u"Вирус обнаружен на дискете при выключении системы."), std::u16string::npos);
  EXPECT_EQ(reports[0].status.find(u"CHKEY"), std::u16string::npos);
  // Both checks asked for drive 0, which is A. A third 0 would mean that the module went on after
  // the host had ended the matter.
  EXPECT_EQ(driver_->FloppyDrives(), (std::vector<std::uint32_t>{0, 0}));
  // -1 checks but does not unload: the port still answers.
  EXPECT_EQ(State(), 1u);
  EXPECT_EQ(driver_->Request(kPortCommandScan, u"z", true), 0);
  win::DefineDiskImage(u"A:", "");
  win::DefineDosDrive(u'A', "");
}

TEST_F(FgrdModuleTest, TheRestoreStoreIsDeletedSilentlyOnFivePointOneOnly) {
  std::filesystem::create_directories(Path("volume/System Volume Information/_restore{9}/RP1"));
  // The folder gets a drive letter of its own so that the store lies directly under the root of a
  // volume, where it is looked for.
  ASSERT_TRUE(win::DefineDosDrive(u'S', Path("volume")));
  const std::string file = Path("volume/System Volume Information/_restore{9}/RP1/A0001.exe");
  WCHAR device[260] = {};
  ASSERT_NE(win::QueryDosDeviceW(u"S:", device, 260), 0u);
  const std::u16string path = std::u16string(device) + u"\\System Volume Information\\_restore{9}\\RP1\\A0001.exe";
  const auto offset = static_cast<std::uint32_t>(win::lstrlenW(device));
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  struct Case {
    DWORD minor;
    bool reported;
  };
  // Minor version 0 comes first and leaves the file in place with a report. Minor version 1
  // deletes it without one. The file is written again in each round, so the second does not depend
  // on the first.
  for (const Case& c : {Case{0, true}, Case{1, false}}) {
    win::EmulatedPlatform platform;
    platform.minor = c.minor;
    win::SetEmulatedPlatformForTesting(platform);
    ASSERT_TRUE(orvex::testing::WriteFileBytes(file, "infected"));
    // Both counts are taken before the event is queued; taken later, they could already include
    // it.
    const std::size_t before = Reports().size();
    const std::size_t acks = driver_->Acks().size();
    driver_->Queue(Event(kEventRename, path, offset));
    // The acknowledgement comes in both cases, so a silently deleted file does not leave its event
    // open at the driver.
    ASSERT_TRUE(WaitUntil([&] { return driver_->Acks().size() == acks + 1; }));
    // A report that must not come cannot be waited for, so the other branch gives a wrong one 300
    // ms to appear.
    if (c.reported) ASSERT_TRUE(WaitUntil([&] { return Reports().size() == before + 1; }));
    else std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Reports().size(), before + (c.reported ? 1 : 0)) << c.minor;
    EXPECT_EQ(std::filesystem::exists(file), c.reported) << c.minor;
    if (c.reported) EXPECT_EQ(Reports().back().display, u"S:\\System Volume Information\\_restore{9}\\RP1\\A0001.exe");
  }
  win::DefineDosDrive(u'S', "");
}

TEST_F(FgrdModuleTest, NetworkPathsBecomeUncNames) {
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  struct Case {
    std::u16string path;
    std::uint32_t offset;
    std::uint8_t flags;
    std::u16string display;
  };
  const std::u16string mup = u"\\Device\\Mup";
  const std::u16string lanman = u"\\Device\\LanmanRedirector";
  // The offset cuts off the device name, and one more backslash before "\server" makes the UNC
  // name. In the second case the flag says that a "\;Z:..." part follows the device, and it is
  // dropped too. The third path has no network flag and matches no drive, so it is shown
  // unchanged.
  const Case cases[] = {
      {mup + u"\\server\\share\\f.txt", static_cast<std::uint32_t>(mup.size()), kPathNetwork, u"\\\\server\\share\\f.txt"},
      {lanman + u"\\;Z:0000000000012345\\server\\share\\g.txt", static_cast<std::uint32_t>(lanman.size()),
       kPathNetwork | kPathRedirectorPrefix, u"\\\\server\\share\\g.txt"},
      {u"\\Device\\Nowhere\\h.txt", 7, 0, u"\\Device\\Nowhere\\h.txt"},
  };
  for (const Case& c : cases) {
    FgrdDriverEvent e = Event(kEventRename, c.path, c.offset);
    e.path_flags = c.flags;
    const std::size_t before = Reports().size();
    driver_->Queue(e);
    // Waiting for each report before the next event is queued makes back() the report of this
    // case.
    ASSERT_TRUE(WaitUntil([&] { return Reports().size() == before + 1; })) << win::Utf8FromWide(c.path);
    EXPECT_EQ(Reports().back().display, c.display);
    // Gone files are said to be gone.
    EXPECT_NE(Reports().back().status.find(u"Файл был удален."), std::u16string::npos);
  }
}

TEST_F(FgrdModuleTest, EnableRefreshAndTheDriverCodes) {
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  // Off: loaded but not enabled.
  const std::uint32_t off[2] = {0, 0};
  // The first of the two words is the switch. The driver stays loaded when it is 0, which is why
  // the state is 2 and not 4.
  EXPECT_EQ(Call(MOD_ENABLE, off, 8, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(State(), 2u);
  const std::uint32_t on[2] = {1, 0};
  EXPECT_EQ(Call(MOD_ENABLE, on, 8, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(State(), 1u);
  EXPECT_GE(driver_->Count(FGRD_IOCTL_APPLY_SETTINGS), 3);
  // Refresh tells the driver of the update.
  const std::uint32_t version = 7;
  EXPECT_EQ(Call(MOD_REFRESH, &version, 4, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(driver_->Count(FGRD_IOCTL_UPDATE_NOTICE), 1);
  // 0x30000 reloads and answers 1 when enabled.
  DWORD word = 0;
  EXPECT_EQ(Call(0x30000, nullptr, 0, nullptr, nullptr, &word), 0u);
  EXPECT_EQ(word, 1u);
  // 0x30005 reads the start type; without a service it cannot.
  std::uint32_t automatic = 9;
  DWORD length = 4;
  EXPECT_EQ(Call(0x30005, nullptr, 0, &automatic, &length, &word), 0u);
  EXPECT_EQ(word, 0u);
  // 0x30004 in state 1 stops the driver: the state becomes 2.
  EXPECT_EQ(Call(0x30004, nullptr, 0, nullptr, nullptr, &word), 0u);
  // Stopping the driver sends it a prepare call first; the plain unload in the port test sends
  // none because it keeps the driver.
  EXPECT_EQ(driver_->Count(FGRD_IOCTL_PREPARE_STOP), 1);
  EXPECT_EQ(Call(0x30002, nullptr, 0, nullptr, nullptr, &word), 0u);
  EXPECT_EQ(word, 2u);
  EXPECT_EQ(State(), 4u);
}

TEST_F(FgrdModuleTest, SettingsChangedPassesTheFloppySwitchAndTheFileActionsOn) {
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  // The key is opened here but handed to the module through the host, and the module closes it.
  // The test must not use it after the call.
  win::HKEY key = ProfileOpen(u"FGRD", u"Default", 1, u"Settings", 1);
  ASSERT_NE(key, 0u);
  ASSERT_TRUE(WriteRegistryDword(key, u"media_floppies", 0));
  {
    std::lock_guard<std::mutex> hold(host_->lock);
    host_->profile_key = key;
    host_->answer_options = true;
    // The calls made before this point would stand in front of the expected ones, so the list is
    // emptied.
    host_->options.clear();
  }
  const int applied = driver_->Count(FGRD_IOCTL_APPLY_SETTINGS);
  EXPECT_EQ(Call(MOD_SETTINGS_CHANGED, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  using Option = std::array<std::uint32_t, 3>;
  std::lock_guard<std::mutex> hold(host_->lock);
  // The floppy switch 0 is passed on first. Then each file action is asked for and set again under
  // a second id: 0x20000 answers 2, which goes to 0x120000, and 0x30000 answers 5, which goes to
  // 0x130000. The order is part of the check.
  EXPECT_EQ(host_->options, (std::vector<Option>{{0x110000, 1, 0}, {0x20000, 0, 0}, {0x120000, 1, 2},
                                                 {0x30000, 0, 0}, {0x130000, 1, 5}}));
  EXPECT_EQ(driver_->Count(FGRD_IOCTL_APPLY_SETTINGS), applied + 1);
}

TEST_F(FgrdModuleTest, ItemsRunUnderTheClientsTokenAndOnlyInTheirState) {
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  auto item = [&](const char16_t* name, DWORD process_id) {
    CommDoc* request = CommDocCreate(name, kFgrdId);
    std::uint32_t size = 0;
    // The first write has no buffer and only yields the size; the second fills the text. That size
    // includes the terminator, so size - 1 is sent.
    CommDocWrite(request, nullptr, &size);
    std::string text(size, '\0');
    CommDocWrite(request, text.data(), &size);
    CommDocFree(request);
    std::string answer(8192, '\0');
    DWORD length = static_cast<DWORD>(answer.size()), handled = 0;
    ioctl_(kFgrdId, process_id, 0, MOD_COMM_ITEM, text.data(), size - 1, answer.data(), &length, &handled);
    return handled != 0;
  };
  const DWORD self = static_cast<DWORD>(getpid());
  // A client that cannot be impersonated gets false and changes nothing.
  EXPECT_FALSE(item(u"FGRD_UNLOAD", 0x7FFFFFF0));
  EXPECT_EQ(State(), 1u);
  EXPECT_FALSE(item(u"FGRD_LOAD", self));  // loaded already
  EXPECT_FALSE(item(u"OTHER", self));
  EXPECT_TRUE(item(u"fgrd_unload", self));  // names without regard to case
  EXPECT_EQ(driver_->Count(FGRD_IOCTL_PREPARE_STOP), 1);
  EXPECT_EQ(State(), 4u);
  // The driver is already unloaded, so the same item that just succeeded is now refused: load and
  // unload each work in one state only.
  EXPECT_FALSE(item(u"FGRD_UNLOAD", self));
}

// Sends the item with the NODEs `fill` writes; the parsed answer, or null
// when the item was not handled.
CommDoc* SendItem(OrvexIoctlFn ioctl, const char16_t* name, const std::function<void(CommDoc*)>& fill) {
  CommDoc* request = CommDocCreate(name, kFgrdId);
  fill(request);
  std::uint32_t size = 0;
  CommDocWrite(request, nullptr, &size);
  std::string text(size, '\0');
  CommDocWrite(request, text.data(), &size);
  CommDocFree(request);
  std::string answer(65536, '\0');
  DWORD length = static_cast<DWORD>(answer.size()), handled = 0;
  // The entry point is called directly because the client's process and thread ids matter to the
  // module, which acts under that client's token.
  ioctl(kFgrdId, static_cast<DWORD>(getpid()), static_cast<DWORD>(syscall(SYS_gettid)), MOD_COMM_ITEM, text.data(),
        size - 1, answer.data(), &length, &handled);
  if (!handled) return nullptr;
  // The answer is text in a zero-filled buffer, so strlen finds its length. The caller owns the
  // returned document and frees it with CommDocFree.
  return CommDocParse(answer.data(), static_cast<std::int32_t>(std::strlen(answer.data())), nullptr, nullptr, 1);
}

void PutDword(CommDoc* doc, const char16_t* name, std::uint32_t value) {
  NodeWrite(doc->doc, doc->data, name, NODE_DWORD, &value, 4);
}

std::vector<std::u16string> NodeNames(CommDoc* doc) {
  std::vector<std::u16string> names;
  // A null cursor starts at the first node, and NodeEnum moves it on until it finds no more. The
  // names keep the order of the document.
  XmlNode* cursor = nullptr;
  WCHAR name[64];
  while (NodeEnum(doc->doc, doc->data, nullptr, &cursor, name, 64, nullptr, nullptr)) names.emplace_back(name);
  return names;
}

TEST_F(FgrdModuleTest, GetAnswersOnlyTheNamesAskedAndAlwaysTheScanner) {
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  // The value sent with a question means nothing: 0 is asked and 1 comes back, so the answer is no
  // echo of the request.
  CommDoc* answer = SendItem(ioctl_, u"GET_PLUGIN_SETTINGS", [](CommDoc* r) { PutDword(r, u"METHSIG", 0); });
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(NodeNames(answer), (std::vector<std::u16string>{u"METHSIG", u"SCANNER"}));
  std::uint32_t value = 9;
  EXPECT_TRUE(NodeGetDword(answer->doc, answer->data, u"METHSIG", &value));
  EXPECT_EQ(value, 1u);
  // kXmlFind only looks and does not create, so a node found here was written by the module.
  XmlNode* scanner = NodeGetSubnode(answer->doc, answer->data, u"SCANNER", kXmlFind);
  ASSERT_NE(scanner, nullptr);
  EXPECT_NE(NodeFind(answer->doc, scanner, u"Extensions"), nullptr);
  CommDocFree(answer);
}

TEST_F(FgrdModuleTest, SetTakesTheActionsInOrderAndMergesExclusions) {
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  const int applied = driver_->Count(FGRD_IOCTL_APPLY_SETTINGS);
  // The order of the nodes matters for prompt and clean, which exclude each other, so the clean
  // sent last stays. Quarantine is a separate bit and is kept beside it.
  CommDoc* answer = SendItem(ioctl_, u"SET_PLUGIN_SETTINGS", [](CommDoc* r) {
    PutDword(r, u"ACTIONPROMPT", 1);
    PutDword(r, u"ACTIONCLEAN", 1);
    PutDword(r, u"ACTIONQUARANTINE", 1);
    PutDword(r, u"SCANONOPEN", 0);
    PutDword(r, u"EXCLCOUNT", 3);
    NodeWrite(r->doc, r->data, u"EXCLNAME0", NODE_STRING, u"C:\\keep\\", 0);
    PutDword(r, u"EXCLTYPE0", 0x10100);
    NodeWrite(r->doc, r->data, u"EXCLNAME1", NODE_STRING, u"boot", 0);
    // Type 2 is a boot sector and is left out. The entries behind it move up, so "C:\x.exe", sent
    // as number 2, is later read as number 1.
    PutDword(r, u"EXCLTYPE1", 2);
    NodeWrite(r->doc, r->data, u"EXCLNAME2", NODE_STRING, u"C:\\x.exe", 0);
    PutDword(r, u"EXCLTYPE2", 1);
  });
  ASSERT_NE(answer, nullptr);
  CommDocFree(answer);
  // The settings go to the driver once for the whole item, not once for each value.
  EXPECT_EQ(driver_->Count(FGRD_IOCTL_APPLY_SETTINGS), applied + 1);
  // Asks for the given names with a dummy value of 0. The caller frees the answer.
  auto get = [&](std::vector<const char16_t*> names) {
    return SendItem(ioctl_, u"GET_PLUGIN_SETTINGS", [&](CommDoc* r) {
      for (const char16_t* n : names) PutDword(r, n, 0);
    });
  };
  CommDoc* got = get({u"ACTIONPROMPT", u"ACTIONCLEAN", u"ACTIONQUARANTINE", u"SCANONOPEN", u"EXCLCOUNT", u"EXCLNAME0",
                      u"EXCLTYPE0", u"EXCLNAME1", u"EXCLTYPE1"});
  ASSERT_NE(got, nullptr);
  auto word = [&](CommDoc* d, const char16_t* name) {
    // A name missing from the answer shows as 0xDEAD, which no expected value equals.
    std::uint32_t v = 0xDEAD;
    NodeGetDword(d->doc, d->data, name, &v);
    return v;
  };
  EXPECT_EQ(word(got, u"ACTIONPROMPT"), 0u);  // the later clean wins
  EXPECT_EQ(word(got, u"ACTIONCLEAN"), 1u);
  EXPECT_EQ(word(got, u"ACTIONQUARANTINE"), 1u);
  EXPECT_EQ(word(got, u"SCANONOPEN"), 0u);
  EXPECT_EQ(word(got, u"EXCLCOUNT"), 2u);  // the boot sector is not taken
  EXPECT_EQ(word(got, u"EXCLTYPE0"), 0x10100u);
  EXPECT_EQ(word(got, u"EXCLTYPE1"), 1u);
  WCHAR path[64];
  // Counts characters and must be set before the call, since it tells how much room the path
  // buffer has.
  std::uint32_t capacity = 64;
  ASSERT_TRUE(NodeGetString(got->doc, got->data, u"EXCLNAME1", path, &capacity));
  EXPECT_EQ(std::u16string(path), u"C:\\x.exe");
  CommDocFree(got);
  // Saved in the profile too.
  win::HKEY key = ProfileOpenExisting(u"FGRD", u"Default", u"Settings");
  ASSERT_NE(key, 0u);
  DWORD count = 0, open = 9;
  EXPECT_TRUE(ReadRegistryDword(key, u"exc_num", &count));
  EXPECT_TRUE(ReadRegistryDword(key, u"check_on_open", &open));
  win::RegCloseKey(key);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(open, 0u);

  // Quarantine off clears the bit; 51 entries give 50.
  answer = SendItem(ioctl_, u"SET_PLUGIN_SETTINGS", [](CommDoc* r) {
    // Numbers 0 to 50 are 51 different folders, one more than the list takes. ACTIONCLEAN is not
    // sent this time and has to keep its 1, as names that are absent change nothing.
    PutDword(r, u"ACTIONQUARANTINE", 0);
    PutDword(r, u"EXCLCOUNT", 51);
    for (int i = 0; i < 51; ++i) {
      const std::string n = std::to_string(i);
      const std::u16string index(n.begin(), n.end());
      NodeWrite(r->doc, r->data, (u"EXCLNAME" + index).c_str(), NODE_STRING, (u"C:\\d" + index + u"\\").c_str(), 0);
      PutDword(r, (u"EXCLTYPE" + index).c_str(), 0);
    }
  });
  ASSERT_NE(answer, nullptr);
  CommDocFree(answer);
  got = get({u"ACTIONQUARANTINE", u"ACTIONCLEAN", u"EXCLCOUNT"});
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(word(got, u"ACTIONQUARANTINE"), 0u);
  EXPECT_EQ(word(got, u"ACTIONCLEAN"), 1u);
  EXPECT_EQ(word(got, u"EXCLCOUNT"), 50u);
  CommDocFree(got);
}

TEST_F(FgrdModuleTest, SettingsDocumentsCarryTheKeysRecordAndKeepBootSectors) {
  ASSERT_NO_FATAL_FAILURE(StartWithDriver());
  win::HKEY key = ProfileOpen(u"FGRD", u"Default", 1, u"Settings", 1);
  ASSERT_NE(key, 0u);
  {
    // A boot sector and a temporary folder are held.
    FgrdSettings held;
    FgrdSettingsDefaults(&held);
    WCHAR boot[kExclusionPathChars];
    BootSectorExclusionText(0x80, boot);
    AddExclusion(&held, boot, kExclusionBootSector, false, false);
    // The two flags are set so that the entry differs from a plain folder: one of its marks
    // appears in the text as S, while being temporary is not written there.
    AddExclusion(&held, u"C:\\tmp\\", kExclusionFolder, true, true);
    ASSERT_EQ(SaveFgrdSettings(key, &held), 1);
  }
  GetSettingsInput get{};
  // The key is only lent to the module here. The test goes on using it for the set call and the
  // check, and closes it itself.
  get.settings_key = key;
  std::string out(65536, '\0');
  DWORD length = static_cast<DWORD>(out.size());
  ASSERT_EQ(Call(MOD_GET_SETTINGS, &get, sizeof(get), out.data(), &length, nullptr), 0u);
  const std::string got(out.c_str());
  // The folder is the only entry in the text. The boot sector is held in the profile but is not
  // written to the document.
  EXPECT_NE(got.find("NAME=\"exclusions\" VALUE=\"|C:\\tmp\\|DS|\""), std::string::npos) << got;
  EXPECT_NE(got.find("NAME=\"check_on_open\" VALUE=\"1\""), std::string::npos) << got;

  const std::string text =
      "<PLUGIN_SETTINGS><NODE NAME=\"check_on_open\" VALUE=\"0\" TYPE=\"DWORD\" />"
      "<NODE NAME=\"exclusions\" VALUE=\"|C:\\tmp\\|DS||C:\\new.exe|F-|\" TYPE=\"STRING\" /></PLUGIN_SETTINGS>";
  std::string in(sizeof(SetSettingsInput), '\0');
  SetSettingsInput set{};
  set.settings_key = key;
  // The input is a fixed head with the text directly behind it, and the offset counts from the
  // start of the head.
  set.text_offset = sizeof(SetSettingsInput);
  set.text_length = static_cast<std::uint32_t>(text.size());
  std::memcpy(in.data(), &set, sizeof(set));
  in += text;
  ASSERT_EQ(Call(MOD_SET_SETTINGS, in.data(), static_cast<DWORD>(in.size()), nullptr, nullptr, nullptr), 0u);
  FgrdSettings stored;
  FgrdSettingsDefaults(&stored);
  LoadFgrdSettings(key, &stored);
  win::RegCloseKey(key);
  EXPECT_EQ(stored.check_on_open, 0u);
  // The text named two entries and three are stored: the boot sector survives in first place
  // although the document never showed it, so a client that sends back what it got does not delete
  // it.
  ASSERT_EQ(stored.exclusion_count, 3u);
  EXPECT_EQ(stored.exclusions[0].type, kExclusionBootSector);
  EXPECT_EQ(std::u16string(stored.exclusions[1].path), u"C:\\tmp\\");
  EXPECT_EQ(stored.exclusions[1].temporary, 1);  // still removed at the next start
  EXPECT_EQ(std::u16string(stored.exclusions[2].path), u"C:\\new.exe");
  // The live record follows.
  CommDoc* answer = SendItem(ioctl_, u"GET_PLUGIN_SETTINGS", [](CommDoc* r) {
    // 9 is neither of the expected answers, 0 and 3, so the values must come from the module's
    // live settings.
    PutDword(r, u"SCANONOPEN", 9);
    PutDword(r, u"EXCLCOUNT", 9);
  });
  ASSERT_NE(answer, nullptr);
  std::uint32_t value = 9, count = 0;
  EXPECT_TRUE(NodeGetDword(answer->doc, answer->data, u"SCANONOPEN", &value));
  EXPECT_TRUE(NodeGetDword(answer->doc, answer->data, u"EXCLCOUNT", &count));
  CommDocFree(answer);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(count, 3u);
}

TEST_F(FgrdModuleTest, ADriverThatNeverConnectsLeavesTheModuleWithoutWorkers) {
  driver_ = std::make_unique<TestDriver>();
  ASSERT_TRUE(driver_->Serve());
  const auto start = std::chrono::steady_clock::now();
  // The start runs on this thread because nothing will connect. It has to give up by itself and
  // still succeed; the 15 seconds only catch a wait without an end.
  EXPECT_EQ(Call(MOD_START, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(State(), 1u);
  // Events and statistics still flow.
  ASSERT_TRUE(orvex::testing::WriteFileBytes(Path("late.exe"), "infected"));
  auto [path, offset] = DevicePath(Path("late.exe"));
  // Events come through the device calls and not through the port, so they are fetched and
  // reported even without a port worker.
  driver_->Queue(Event(kEventRename, path, offset));
  EXPECT_TRUE(WaitUntil([&] { return Reports().size() == 1; }));
}

}  // namespace
}  // namespace orvex::fgrd
