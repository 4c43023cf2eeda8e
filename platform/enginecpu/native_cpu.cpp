#include "platform/enginecpu/native_cpu.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <new>
#include <thread>

extern char** environ;

namespace orvex::enginecpu::native {

namespace {

constexpr const char* kHelperName = "orvex-enginecpu";
constexpr std::uint32_t kControlBlockSize = 128;
static_assert(sizeof(Control) <= kControlBlockSize);

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
void PidfdKill(int pidfd) { syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, seen, nullptr, nullptr, 0);
}
void FutexWake(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// The helper program lies beside the library or program that holds this
// code; test programs live outside the installation folder and find it
// in the build's.
std::string HelperPath() {
  std::vector<std::filesystem::path> folders;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&HelperPath), &info) && info.dli_fname)
    folders.push_back(std::filesystem::path(info.dli_fname).parent_path());
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) folders.push_back(self.parent_path());
#ifdef ORVEX_ENGINE_HELPER_FOLDER
  folders.push_back(ORVEX_ENGINE_HELPER_FOLDER);
#endif
  for (const auto& folder : folders) {
    std::filesystem::path candidate = folder / kHelperName;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Starts the helpers and learns of their ends. One thread for the process:
// a helper's parent-death signal follows the thread that started it, and
// this one lives as long as the process.
class HelperHost {
 public:
  static HelperHost& Instance() {
    static HelperHost* host = new HelperHost;  // never destroyed: its thread may outlive main
    return *host;
  }

  // A running helper for `link`, or -1 with `why` said.
  int Start(HelperLink* link, GuestAddress control, std::uint32_t seen, int* pid, std::string* why) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!Running(why)) return -1;
    auto request = std::make_shared<Request>();
    request->link = link;
    request->control = control;
    request->seen = seen;
    requests_.push_back(request);
    std::uint64_t one = 1;
    if (write(event_, &one, sizeof one) != sizeof one) {
      requests_.pop_back();
      *why = "cannot reach the helper host";
      return -1;
    }
    done_.wait(lock, [&] { return request->done; });
    *pid = request->pid;
    if (request->pidfd < 0) *why = request->why;
    return request->pidfd;
  }

  // After this the host never calls `link` for `pidfd` again.
  void Forget(int pidfd) {
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.erase(pidfd);
    epoll_ctl(epoll_, EPOLL_CTL_DEL, pidfd, nullptr);
  }

 private:
  struct Request {
    HelperLink* link = nullptr;
    GuestAddress control = 0;
    std::uint32_t seen = 0;
    bool done = false;
    int pidfd = -1;
    int pid = 0;
    std::string why;
  };

  HelperHost() = default;

  bool Running(std::string* why) {
    if (started_) return epoll_ >= 0;
    started_ = true;
    path_ = HelperPath();
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (path_.empty() || epoll_ < 0 || event_ < 0) {
      if (epoll_ >= 0) close(epoll_);
      epoll_ = -1;
      *why = path_.empty() ? std::string("the helper program ") + kHelperName + " is missing" : "no epoll";
      return false;
    }
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = event_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, event_, &watch);
    std::thread([this] { Serve(); }).detach();
    return true;
  }

  void Serve() {
    epoll_event events[16];
    for (;;) {
      int n = epoll_wait(epoll_, events, 16, -1);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == event_) {
          std::uint64_t count;
          while (read(event_, &count, sizeof count) == sizeof count) {
          }
          StartRequested();
        } else {
          Reap(events[i].data.fd);
        }
      }
    }
  }

  void StartRequested() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!requests_.empty()) {
      std::shared_ptr<Request> request = requests_.front();
      requests_.pop_front();
      Spawn(request.get());
      request->done = true;
    }
    done_.notify_all();
  }

  void Spawn(Request* request) {
    char control[16], seen[16], parent[16];
    std::snprintf(control, sizeof control, "%x", request->control);
    std::snprintf(seen, sizeof seen, "%u", request->seen);
    std::snprintf(parent, sizeof parent, "%d", static_cast<int>(getpid()));
    char* argv[] = {const_cast<char*>(path_.c_str()), control, seen, parent, nullptr};
    char* no_environment[] = {nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, GuestSpace::Instance().memory_fd(), 3);
    pid_t pid = 0;
    int error = posix_spawn(&pid, path_.c_str(), &actions, nullptr, argv, no_environment);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      request->why = std::string("cannot start the helper: ") + std::strerror(error);
      return;
    }
    int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      request->why = "no process descriptor for the helper";
      return;
    }
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = pidfd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &watch);
    watched_[pidfd] = request->link;
    request->pidfd = pidfd;
    request->pid = pid;
  }

  void Reap(int pidfd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto watched = watched_.find(pidfd);
    if (watched == watched_.end()) return;  // forgotten meanwhile
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0)
      return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, pidfd, nullptr);
    HelperLink* link = watched->second;
    watched_.erase(watched);
    link->OnEnded(info.si_code == CLD_EXITED ? 0 : info.si_status, info.si_code == CLD_EXITED ? info.si_status : 0);
  }

  std::mutex mutex_;
  std::condition_variable done_;
  bool started_ = false;
  std::string path_;
  int epoll_ = -1;
  int event_ = -1;
  std::deque<std::shared_ptr<Request>> requests_;
  std::map<int, HelperLink*> watched_;
};

std::string SignalText(int signal, int code, std::uint32_t address) {
  char text[96];
  switch (signal) {
    case SIGFPE:
      return code == FPE_INTDIV ? "division by zero" : "arithmetic exception";
    case SIGILL:
      return "invalid instruction";
    case SIGSEGV:
    case SIGBUS:
      std::snprintf(text, sizeof text, "bad memory access at %08X", address);
      return text;
    case SIGTRAP:
      return "breakpoint";
    default:
      std::snprintf(text, sizeof text, "processor exception (signal %d)", signal);
      return text;
  }
}

}  // namespace

std::unique_ptr<HelperLink> HelperLink::Create() {
  GuestSpace& space = GuestSpace::Instance();
  if (space.memory_fd() < 0) return nullptr;
  std::unique_ptr<HelperLink> link(new HelperLink);
  // A cache line of its own, so that two CPUs' waits do not disturb each other.
  link->control_address_ = space.Allocate(kControlBlockSize, GuestProtection::kReadWrite);
  if (!link->control_address_ || link->control_address_ % alignof(Control) != 0) return nullptr;
  link->control_ = static_cast<Control*>(space.HostPointer(link->control_address_, sizeof(Control)));
  new (link->control_) Control{};
  return link;
}

HelperLink::~HelperLink() {
  DropHelper();
  if (control_address_) GuestSpace::Instance().Release(control_address_);
}

void HelperLink::DropHelper() {
  int pidfd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pidfd = pidfd_;
    pidfd_ = -1;
    pid_ = 0;
  }
  if (pidfd < 0) return;
  // Not under our lock: the host calls OnEnded under its own.
  HelperHost::Instance().Forget(pidfd);
  PidfdKill(pidfd);
  siginfo_t info{};
  waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
  close(pidfd);
}

bool HelperLink::StartHelper(std::string* why) {
  DropHelper();
  // A new helper takes up the numbering where the last one left it.
  control_->reply.store(sequence_, std::memory_order_relaxed);
  control_->request.store(sequence_, std::memory_order_release);
  int pid = 0;
  int pidfd = HelperHost::Instance().Start(this, control_address_, sequence_, &pid, why);
  if (pidfd < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  pidfd_ = pidfd;
  pid_ = pid;
  helper_processor_ = -1;
  end_text_.clear();
  ended_.store(false);
  return true;
}

int HelperLink::helper_pid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pid_;
}

void HelperLink::Kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pidfd_ >= 0) PidfdKill(pidfd_);
}

void HelperLink::OnEnded(int signal, int status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    char text[96];
    if (signal == SIGSYS)
      std::snprintf(text, sizeof text, "engine code made a system call");
    else if (signal != 0)
      std::snprintf(text, sizeof text, "the engine helper was ended by signal %d", signal);
    else
      std::snprintf(text, sizeof text, "the engine helper exited with %d", status);
    end_text_ = text;
  }
  ended_.store(true);
  // Wakes a waiting run: the word no longer holds what it saw.
  control_->reply.fetch_xor(kDeathFlag);
  FutexWake(&control_->reply);
}

RunEnd HelperLink::Run(const std::uint32_t in[kRegisterCount], Landing* landing, std::string* why) {
  // A helper that died before it took the request (between two runs, say)
  // ran nothing of it: the request goes to a new one.
  for (int attempt = 0;; ++attempt) {
    if (ended_.load() && !StartHelper(why)) return RunEnd::kNotStarted;
    FollowCaller();
    for (unsigned i = 0; i < kRegisterCount; ++i) control_->in[i] = in[i];
    sequence_ = (sequence_ + 1) & kSequenceMask;
    const std::uint32_t expected = sequence_;
    control_->request.store(expected, std::memory_order_release);
    FutexWake(&control_->request);
    if (AwaitReply(expected)) break;
    if (attempt > 0 || control_->taken.load(std::memory_order_acquire) == expected) {
      std::lock_guard<std::mutex> lock(mutex_);
      *why = end_text_;
      return RunEnd::kEnded;
    }
  }
  // Read once: guest code may be changing the block meanwhile.
  const std::uint32_t outcome = control_->outcome;
  if (outcome == kLanded) {
    for (unsigned i = 0; i < 8; ++i) landing->registers[i] = control_->out[i];
    landing->thunk_index = control_->thunk_index;
    return RunEnd::kLanded;
  }
  if (outcome == kFaulted) {
    *why = SignalText(static_cast<int>(control_->fault_signal), static_cast<int>(control_->fault_code),
                      control_->fault_address);
    return RunEnd::kFaulted;
  }
  *why = "the engine helper answered nonsense";
  return RunEnd::kFaulted;
}

// The helper runs only while its caller waits for it, so it is kept on the
// processor the caller runs on: the hand-over then is a switch on one
// processor instead of a wake-up on another, which under load costs tens
// of microseconds each way (5000 small files under load: 2.4 s before,
// 0.8 s after).
void HelperLink::FollowCaller() {
  const int processor = sched_getcpu();
  if (processor < 0 || processor == helper_processor_) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ > 0 && sched_setaffinity(pid_, sizeof set, &set) == 0) helper_processor_ = processor;
}

// No spinning before the sleep: measured under load, spinning on either
// side only took the processor from the side that had the work.
bool HelperLink::AwaitReply(std::uint32_t expected) {
  for (;;) {
    const std::uint32_t seen = control_->reply.load(std::memory_order_acquire);
    if (ended_.load()) return false;
    if (seen == expected) return true;
    FutexWait(&control_->reply, seen);
  }
}

bool NativeCpuWorks() {
  static const bool works = [] {
    std::unique_ptr<HelperLink> link = HelperLink::Create();
    if (!link) return false;
    GuestSpace& space = GuestSpace::Instance();
    // mov eax, 0x4F4B; then the thunk of index 0, which is the stop.
    GuestAddress code = space.Allocate(32, GuestProtection::kExecuteReadWrite);
    GuestAddress stack = space.Allocate(4096, GuestProtection::kReadWrite);
    if (!code || !stack) return false;
    auto* bytes = static_cast<std::uint8_t*>(space.HostPointer(code, 32));
    const std::uint8_t load[] = {0xB8, 0x4B, 0x4F, 0x00, 0x00};
    std::memcpy(bytes, load, sizeof load);
    WriteNativeThunk(bytes + sizeof load, 0);
    std::uint32_t in[kRegisterCount] = {};
    in[kEsp] = stack + 4096 - 16;
    in[kEip] = code;
    Landing landing{};
    std::string why;
    const bool ran = link->Run(in, &landing, &why) == RunEnd::kLanded && landing.registers[kEax] == 0x4F4B &&
                     landing.thunk_index == 0;
    link.reset();
    space.Release(code);
    space.Release(stack);
    return ran;
  }();
  return works;
}

}  // namespace orvex::enginecpu::native
