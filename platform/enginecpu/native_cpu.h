// The scanner's side of the native engine CPU: each CPU has a helper
// process (native_helper.cpp) that runs its guest code natively, sharing
// the guest space. A run goes to the helper through the CPU's control
// block and comes back when guest code reaches a thunk (the stop address or
// a host callback) or faults; host callbacks then run here, in the
// scanner, and the next run resumes the guest. The helper keeps nothing
// between runs, so one that ended is replaced and the next run goes on
// over the same guest memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/enginecpu/guest_space.h"
#include "platform/enginecpu/native_abi.h"

namespace orvex::enginecpu::native {

// Where a run stopped.
struct Landing {
  std::uint32_t registers[8];  // eax ebx ecx edx esi edi ebp esp (esp past the thunk's index)
  std::uint32_t thunk_index;
};

enum class RunEnd {
  kLanded,
  kNotStarted,  // no helper could be started: `why` says why
  kFaulted,  // `why` says which exception
  kEnded,    // the helper is gone (killed, or it made a refused system call)
};

class HelperLink {
 public:
  // Null when the control block cannot be made.
  static std::unique_ptr<HelperLink> Create();
  ~HelperLink();
  HelperLink(const HelperLink&) = delete;
  HelperLink& operator=(const HelperLink&) = delete;

  // Runs guest code from `in` (eax ebx ecx edx esi edi ebp esp eip). A
  // helper is started first when there is none.
  RunEnd Run(const std::uint32_t in[kRegisterCount], Landing* landing, std::string* why);

  // From any thread: ends the helper now; a run in progress comes back
  // kEnded.
  void Kill();

  // The helper process, for tests; 0 when none runs.
  int helper_pid() const;

  // By the thread that watches helpers.
  void OnEnded(int signal, int status);

 private:
  HelperLink() = default;
  bool StartHelper(std::string* why);
  // False when the helper ended first.
  bool AwaitReply(std::uint32_t expected);
  void FollowCaller();
  void DropHelper();

  Control* control_ = nullptr;
  GuestAddress control_address_ = 0;
  mutable std::mutex mutex_;  // pidfd_, pid_, end_text_
  int pidfd_ = -1;
  int pid_ = 0;
  int helper_processor_ = -1;  // the processor the helper is kept on
  std::string end_text_;
  std::atomic<bool> ended_{true};
  std::uint32_t sequence_ = 0;
};

// Whether native runs work here (compatibility mode, seccomp, the helper
// program): tried once, by a probe run.
bool NativeCpuWorks();

}  // namespace orvex::enginecpu::native
