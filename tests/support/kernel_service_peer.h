// The kernel service in tests: the real orvexsvc run as a child of the
// test, and the control centre's side of its link played by the test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/kernel_link.h"
#include "common/transport.h"

namespace orvex::testing {

// orvexsvc as a child process: started, waited for "ready", stopped; killed
// when it is still running at the end.
class KernelServiceProcess {
 public:
  ~KernelServiceProcess();
  // Standard output goes to `output`, the journal to `journal`.
  bool Start(const std::string& program, const std::string& output, const std::string& journal);
  // The signal and the exit code (128 + signal when killed).
  int Stop(int signal_number = 15);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The control centre's two channels: its requests to the service ('CcUi'
// to 'CSrv', with the shared area) and the service's messages to it
// ('CcSs', answered by `on_message`), and its hello.
class ControlCentrePeer {
 public:
  ~ControlCentrePeer() { Close(); }
  bool Connect(TransportCallback on_message);
  void Close();

  struct Reply {
    DWORD transport = 0xFFFFFFFF;
    ModuleReplyHeader header{};
    std::string data;
  };
  // KERNEL_MODULE_REQUEST: a module's command with its data.
  Reply Request(DWORD module_id, DWORD command, const std::string& data, DWORD capacity = 4096);
  TransportEndpoint* client() const { return client_; }

 private:
  TransportEndpoint* client_ = nullptr;
  TransportEndpoint* server_ = nullptr;
};

// Request 15 operation 4 (send a file for analysis) for `path`, with the
// comment.
std::string SendFileRequest(const std::u16string& path, const std::u16string& comment = u"");

// The data files (".OQF") of the quarantine folder, decoded: every byte is
// stored XORed with one constant.
std::vector<std::string> QuarantineCopies(const std::string& folder);

// A quarantine request's bytes: the header, the path and, when the file is
// sent for analysis, the comment (an empty one still has its place).
std::string QuarantineFileRequestBytes(std::uint32_t operation, const std::u16string& path,
                                       const std::u16string& comment);

}  // namespace orvex::testing
