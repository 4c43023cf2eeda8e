// The control centre's link to the kernel service: the client channel
// ('CcUi' to 'CSrv') for requests and the service's shared area, the
// server channel (own process id, peer 'CcSs') for the service's messages.
//
// The service is outside the program and trusted no further than the
// transport: every reply is checked before it is used (a reply header of
// another size is a failed request, texts are cut at their buffers, counts
// are clamped, growing buffers stop at kLinkGrowthLimit), and every message
// is checked before it reaches the window.
#pragma once

#include "console/win_names.h"
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/kernel_link.h"
#include "common/scan_settings.h"
#include "common/transport.h"

namespace orvex::console {

// No answer of the service is ever allowed to grow a buffer past this.
constexpr DWORD kLinkGrowthLimit = 1024 * 1024;
constexpr DWORD kLinkInlineCapacity = 1024;
constexpr DWORD kLinkAckTimeout = 1000;
// Request 19 starts with room for 10 characters and doubles.
constexpr DWORD kNotificationFirstSize = 20;

// What the service's messages do in the window.
class KernelLinkHost {
 public:
  virtual ~KernelLinkHost() = default;
  // Until it is true every message is answered with status 12.
  virtual bool StartupFinished() = 0;
  virtual bool HasModulePanel(DWORD module_id) = 0;
  // Message 4 (the descriptor checked): the status, and *answer the
  // alert's answer when it is 0.
  virtual DWORD ShowModuleEvent(const std::uint8_t* block, DWORD length, const ModuleEventDescriptor& descriptor,
                                std::uint32_t* answer) = 0;
  // Message 6 (checked; the text terminated).
  virtual DWORD ShowModuleMessage(DWORD module_id, const char16_t* text, DWORD style, DWORD default_answer,
                                  DWORD sender, DWORD flags) = 0;
  // Message 21.
  virtual void OnBootInfections(const void* data, DWORD length) = 0;
  // Message 22: 1 the user was told, 0 not.
  virtual DWORD OnSamplesWaiting() = 0;
  // The service went away, or came back without accepting the hello.
  virtual void OnLinkLost() = 0;
  // Message 5: a host code or a UI code for a module's panel. The status;
  // *reply_length in: the reply's room, out: the bytes given.
  virtual DWORD RelayCall(DWORD module_id, DWORD code, const void* data, DWORD length, void* reply,
                          DWORD* reply_length, DWORD* value) = 0;
};

class KernelLink {
 public:
  explicit KernelLink(KernelLinkHost* host);
  ~KernelLink();
  KernelLink(const KernelLink&) = delete;
  KernelLink& operator=(const KernelLink&) = delete;

  // Both channels, the server channel first; false when either fails. Only
  // one link may be open in a process: the messages have no context.
  bool Open();
  // The goodbye, then both channels.
  void Close();
  bool IsOpen() const { return client_ != nullptr; }

  // Request 1: the transport's status; *accepted the reply value.
  DWORD Hello(std::uint32_t* accepted);
  // A request on the client channel: the transport's or the service's status.
  DWORD KernelRequest(DWORD code, const void* data, DWORD length, void* reply, DWORD capacity);
  // Request 5. *reply_length in: the capacity of `reply`; out: the length the
  // module gave (more than the capacity when it is too small). 12 when the
  // transport fails or the reply header is not 16 bytes, 13 without memory,
  // else the module's status.
  DWORD ModuleRequest(DWORD module_id, DWORD command, const void* data, DWORD length, void* reply,
                      DWORD* reply_length, DWORD* value);

  // ---- Answers made of requests -----------------------------------------
  // 'CCPl' 8; a failed or short answer is build 0. The text is terminated.
  VersionBlock ReadVersion();
  // 'CCPl' 21: the notice format, empty on failure.
  std::u16string NoticeFormat(DWORD kind);
  // 'CCPl' 20: the system information text, empty on failure.
  std::u16string SystemInformation();
  // 'CCPl' 19 with the document text (its terminator is sent); a reply of
  // more than 4096 bytes is asked once more at the size the service names.
  bool MessageDocument(const std::string& text, std::string* reply);
  // Request 19, the buffer doubled while the answer is 7; empty on failure.
  std::u16string NotificationText();
  // Request 14, the buffer grown by 4096 while the answer is 7.
  bool ModuleInformation(DWORD module_id, std::vector<std::uint8_t>* block);
  // Request 3: 1 on status 0.
  int NotifyModuleProfileChanged(DWORD module_id);
  // Request 17: 1 on status 0.
  int DeleteLogRecords(DWORD log_kind, DWORD count, const std::uint32_t* sequences, const std::uint32_t* offsets);
  // Request 23 list: false when it fails; at most 50 records.
  bool ListSuspiciousFiles(std::vector<SuspiciousFileRecord>* records);
  // Request 23 approve: every record as marked (at most 100).
  bool ApproveSuspiciousFiles(const std::vector<SuspiciousFileRecord>& records);
  // Request 8's reply as it came (an empty vector on failure).
  std::vector<std::uint8_t> ScanSettingLimitsReply(DWORD module_id);

  // ---- The shared area ----------------------------------------------------
  // One counter of the area's head; false (and the link counts as lost)
  // when it cannot be read.
  bool ReadCounter(DWORD offset, DWORD* value);
  // The slot count, clamped to the slots the area holds.
  DWORD SlotCount();
  bool ReadSlot(DWORD index, ModuleSlot* slot);
  // The slot of the module, or -1.
  int FindModuleSlot(DWORD module_id);
  // Host code 14: the module's description into `buffer`; the bytes copied,
  // 0 on any failure. *cached_slot (-1 unknown) is kept up to date.
  DWORD ReadModuleDescription(DWORD module_id, int* cached_slot, void* buffer, DWORD capacity);

  // ---- Loss of the service --------------------------------------------------
  bool Lost() const { return lost_; }
  // The service answered the hello after coming back.
  void Regained() { lost_ = false; }
  // Tells the host (once until regained) and standard error.
  void ReportLost();

  // The server channel's callback.
  static DWORD OnKernelMessage(DWORD code, DWORD process_id, DWORD thread_id, const void* data, DWORD length,
                               void* reply, DWORD capacity);
  DWORD HandleKernelMessage(DWORD code, DWORD process_id, const std::uint8_t* data, DWORD length,
                            std::uint8_t* reply, DWORD capacity);

  TransportEndpoint* client() const { return client_; }

 private:
  // A request that failed for want of the peer marks the link lost.
  void NoteTransportStatus(DWORD status);
  // A 'CCPl' command answering a text of at most `capacity` bytes.
  std::u16string OwnModuleText(DWORD command, const void* input, DWORD input_length, DWORD capacity);

  KernelLinkHost* host_;
  TransportEndpoint* client_ = nullptr;
  TransportEndpoint* server_ = nullptr;
  std::atomic<bool> lost_{false};
};

// Request 8: both records start from the built-in defaults and allowed
// values, then take each item the module's reply names (targets of index 8
// or more and unknown ids are skipped) and its extension texts.
void GetScanSettingLimits(KernelLink& link, DWORD module_id, ScanSettings* defaults, ScanSettings* allowed);

}  // namespace orvex::console
