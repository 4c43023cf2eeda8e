/*
 * Drives the kernel service from a test, as its parent process and as its peer on the message
 * link. A test starts the service, which is up once "ready" shows in its output, then connects
 * both channels with a hello and sends module requests. The remaining functions build quarantine
 * requests for that link and decode the files the service stores.
 */
#include "tests/support/kernel_service_peer.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/processes.h"
#include "scanner/engine/temp_files.h"
#include "tests/support/child_process.h"
#include "tests/support/test_root.h"

namespace orvex::testing {

KernelServiceProcess::~KernelServiceProcess() {
  if (pid_ > 0) {
    // The wait after the kill reaps the child, so no zombie outlives the test.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool KernelServiceProcess::Start(const std::string& program, const std::string& output, const std::string& journal) {
  pid_ = StartProgram(program, {}, output, journal);
  if (pid_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFileBytes(output).find("ready\n") != std::string::npos) return true;
    // An early exit is noticed here instead of after 30 seconds. The child is reaped by this call,
    // so pid_ is cleared to keep the destructor from signalling a number that may be reused.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After a timeout pid_ stays set, so Stop or the destructor still ends the child.
  return false;
}

int KernelServiceProcess::Stop(int signal_number) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal_number);
  const int code = WaitChild(pid_);
  pid_ = -1;
  return code;
}

bool ControlCentrePeer::Connect(TransportCallback on_message) {
  client_ = TransportCreate(kControlCentreEndpointId, kKernelEndpointId, 0, 1024, nullptr, 1000,
                            TRANSPORT_SENDER | TRANSPORT_FULL_ACCESS | TRANSPORT_READ_SHARED);
  server_ = TransportCreate(win::GetCurrentProcessId(), kKernelSenderEndpointId, 0, 1024, on_message, 1000,
                            TRANSPORT_RECEIVER);
  if (!client_ || !server_) return false;
  std::uint32_t hello[3] = {kKernelHelloVersion, 1, 1};
  std::uint32_t accepted = 0;
  // Both must hold: the call went through and the service wrote a nonzero answer.
  return TransportCall(client_, KERNEL_HELLO, hello, sizeof(hello), &accepted, 4) == 0 && accepted != 0;
}

void ControlCentrePeer::Close() {
  client_ = TransportClose(client_);
  server_ = TransportClose(server_);
}

ControlCentrePeer::Reply ControlCentrePeer::Request(DWORD module_id, DWORD command, const std::string& data,
                                                    DWORD capacity) {
  std::string request(kModuleHeaderSize, '\0');
  EncodeLinkRecord(ModuleRequestHeader{kModuleHeaderSize, module_id, command, static_cast<std::uint32_t>(data.size())},
                   request.data());
  request += data;
  std::string reply(kModuleHeaderSize + capacity, '\0');
  Reply result;
  result.transport = TransportCall(client_, KERNEL_MODULE_REQUEST, request.data(), static_cast<DWORD>(request.size()),
                                   reply.data(), static_cast<DWORD>(reply.size()));
  result.header = DecodeLinkRecord<ModuleReplyHeader>(reply.data());
  // The length comes from the reply, so it is capped at the room given: 5000 announced with a
  // capacity of 4096 yields 4096 bytes.
  result.data = reply.substr(kModuleHeaderSize, std::min<std::size_t>(result.header.data_length, capacity));
  return result;
}

// A missing folder gives an empty list. XOR with the same byte undoes itself, so one pass restores
// the content.
std::vector<std::string> QuarantineCopies(const std::string& folder) {
  std::vector<std::string> copies;
  if (!std::filesystem::exists(folder)) return copies;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".OQF") continue;
    std::string bytes = ReadFileBytes(entry.path().string());
    for (char& c : bytes) c = static_cast<char>(c ^ kTempXorByte);
    copies.push_back(bytes);
  }
  return copies;
}

std::string QuarantineFileRequestBytes(std::uint32_t operation, const std::u16string& path,
                                       const std::u16string& comment) {
  QuarantineFileRequest head{};
  head.operation = operation;
  head.path_offset = sizeof(head);
  std::string bytes(sizeof(head), '\0');
  // The terminating zero is included: the path "ab" takes 6 bytes, so a comment would start at
  // sizeof(head) + 6.
  bytes.append(reinterpret_cast<const char*>(path.c_str()), (path.size() + 1) * 2);
  if (operation == kQuarantineSendFile) {
    head.comment_offset = static_cast<std::uint32_t>(bytes.size());
    bytes.append(reinterpret_cast<const char*>(comment.c_str()), (comment.size() + 1) * 2);
  }
  head.length = static_cast<std::uint32_t>(bytes.size());
  // Written last, over the zeros reserved at the start, because the comment offset and total
  // length are known only now.
  EncodeLinkRecord(head, bytes.data());
  return bytes;
}

std::string SendFileRequest(const std::u16string& path, const std::u16string& comment) {
  return QuarantineFileRequestBytes(kQuarantineSendFile, path, comment);
}

}  // namespace orvex::testing
