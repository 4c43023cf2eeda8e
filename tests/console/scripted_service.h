// A scripted kernel service, run as a child of the test binary
// ("--orvex-child scripted_service"): it answers what a broken or hostile
// service could, sends the messages it is asked for and sets its slots as
// told. Environment variables pick some answers:
//   SCRIPT_HELLO_ZERO      the hello is answered 0
//   SCRIPT_SHORT_VERSION   'CCPl' 8 answers 10 bytes
//   SCRIPT_VERSION_DATES   "database,outdated" dates of the version block
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "common/kernel_link.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "console/kernel_link.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "tests/support/child_process.h"
#include "tests/support/install_dir.h"
#include "tests/support/test_root.h"

namespace orvex::console::testing {

constexpr DWORD kScriptModule = ModuleId("SCRP");
// Commands of the scripted module and what its reply does.
constexpr DWORD kReplyHeaderOf20 = 1;
constexpr DWORD kReplyLongerThanAsked = 2;
// Requests that make the scripted service send a message: code 200 + n
// sends message n with the request's data and answers {status, reply u32}
// and the first 16 bytes of the message's reply.
constexpr DWORD kSendMessageBase = 200;
// Request 300 {slot index, module id, state} writes that slot (the slot
// count grows to hold it) and moves the status counter; 301 {offset}
// moves the counter at that offset of the area.
constexpr DWORD kSetSlot = 300;
constexpr DWORD kBumpCounter = 301;
// Slots the scripted area holds.
constexpr DWORD kScriptSlots = 8;

// A service started as a child process, waited for until it prints
// "ready", killed when it goes.
class ServiceChild {
 public:
  ~ServiceChild() { Kill(); }
  bool StartAndWait(pid_t pid, const std::string& output) {
    pid_ = pid;
    return pid_ > 0 && orvex::testing::WaitUntil(
                           [&] { return orvex::testing::ReadFileBytes(output).find("ready\n") != std::string::npos; },
                           30000);
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void set_pid(pid_t pid) { pid_ = pid; }

 private:
  pid_t pid_ = -1;
};

using orvex::testing::WriteInstallDir;

// The service `program` started (its output into the files `out` and
// `err`) and waited for; then `link` opened and greeted.
inline void StartRealService(ServiceChild* service, KernelLink* link, const std::string& program, const std::string& out,
                             const std::string& err) {
  ASSERT_TRUE(service->StartAndWait(orvex::testing::StartProgram(program, {}, out, err), out));
  ASSERT_TRUE(link->Open());
  std::uint32_t accepted = 0;
  ASSERT_EQ(link->Hello(&accepted), 0u);
}

// Little-endian words as bytes.
inline std::string Words(std::initializer_list<std::uint32_t> words) {
  std::string bytes;
  for (std::uint32_t w : words) bytes.append(reinterpret_cast<const char*>(&w), 4);
  return bytes;
}

}  // namespace orvex::console::testing
