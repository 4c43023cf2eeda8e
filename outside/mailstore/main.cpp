// orvex_mailstore, the mail server: keeps a Maildir store and delivers what
// is dropped into its incoming folder, handing each message to the
// virus-scanning library named by its "VirusScan" key first. It runs in
// the foreground; SIGTERM or SIGINT ends it.
//
//   orvex_mailstore [--store <folder>]   serve the store (default: the
//                                        installation root's "mailstore")
//   orvex_mailstore --register           write this program's path as the
//                                        store service's "ImagePath"
//
// The store: incoming/ (dropped messages), Maildir/{tmp,new,cur} (the
// mailbox), outgoing/ (queued for sending) and sent/. A stored message's
// name carries the scan stamp it was last checked with (",V=<n>").
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "outside/mailstore/scan_library.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/stop_signals.h"
#include "platform/text.h"
#include "plugins/sgrd/sgrd_exchange.h"

namespace orvex::mailstore {
namespace {

namespace fs = std::filesystem;

constexpr int kPollMs = 100;
constexpr int kLibraryPathChars = 260;

// Workers call this too. Each line goes out in a single printf call, so lines from two threads do
// not mix, and the flush lets a reader on a pipe see it at once.
void Journal(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// What the "VirusScan" key says, read on every pass.
struct ScanConfig {
  // These values hold when the key does not open: with `enabled` 0 no library is loaded, and
  // messages are passed on unchecked.
  DWORD enabled = 0, reload_now = 0, version = 0;
  DWORD background = 0, proactive = 0, threads = 1, timeout_s = 180;
  DWORD transport = 0;
  std::u16string library;
};

// Returned by value, so a whole pass and all its workers go by one snapshot even if the registry
// changes meanwhile.
ScanConfig ReadConfig() {
  ScanConfig c;
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, sgrd::kVirusScanKey, 0, win::KEY_READ, key.out()) == 0) {
    ReadRegistryDword(key.get(), u"Enabled", &c.enabled);
    ReadRegistryDword(key.get(), u"ReloadNow", &c.reload_now);
    ReadRegistryDword(key.get(), u"Version", &c.version);
    ReadRegistryDword(key.get(), u"BackgroundScanning", &c.background);
    ReadRegistryDword(key.get(), u"ProactiveScanning", &c.proactive);
    ReadRegistryDword(key.get(), u"ScanningThreads", &c.threads);
    ReadRegistryDword(key.get(), u"ScanTimeout", &c.timeout_s);
    WCHAR library[kLibraryPathChars] = {};
    if (ReadRegistryString(key.get(), u"Library", library, kLibraryPathChars)) c.library = library;
  }
  RegistryKey transport;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, sgrd::kTransportScanKey, 0, win::KEY_READ, transport.out()) == 0)
    ReadRegistryDword(transport.get(), u"Enabled", &c.transport);
  // 0 becomes 1 and 100 becomes 32. Without the lower bound a 0 would start no worker, and the
  // pass would leave its jobs undone.
  c.threads = std::clamp<DWORD>(c.threads, 1, 32);
  return c;
}

// Opens the key again because ReadConfig holds it for reading only. While the value stays 1, each
// pass reloads the library.
void ClearReloadNow() {
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, sgrd::kVirusScanKey, 0, win::KEY_ALL_ACCESS, key.out()) == 0)
    WriteRegistryDword(key.get(), u"ReloadNow", 0);
}

// Owns the module and its four entry points. Load and Unload run on the server thread while no
// worker exists, but Check is called by several workers at once, so the library's check function
// has to stand concurrent calls.
class ScanLibrary {
 public:
  ~ScanLibrary() { Unload(); }
  bool loaded() const { return module_ != 0; }
  bool Load(const std::u16string& path) {
    // The old library goes first, so a failed load leaves none loaded rather than the previous
    // one.
    Unload();
    module_ = win::LoadLibraryW(path.c_str());
    if (!module_) {
      Journal("library " + win::Utf8FromWide(path) + " does not load");
      return false;
    }
    start_ = reinterpret_cast<ScanLibraryStartFn>(win::GetProcAddress(module_, kScanLibraryStart));
    check_ = reinterpret_cast<ScanLibraryCheckFn>(win::GetProcAddress(module_, kScanLibraryCheck));
    free_ = reinterpret_cast<ScanLibraryFreeFn>(win::GetProcAddress(module_, kScanLibraryFree));
    stop_ = reinterpret_cast<ScanLibraryStopFn>(win::GetProcAddress(module_, kScanLibraryStop));
    // The order matters: start_ is called only once all four exports are known to be there.
    if (!start_ || !check_ || !free_ || !stop_ || start_() != 0) {
      Journal("library " + win::Utf8FromWide(path) + " does not start");
      Unload();
      return false;
    }
    Journal("library loaded");
    return true;
  }
  void Unload() {
    // Makes a second call do nothing, as when the destructor follows the Unload at the end of Run.
    if (!module_) return;
    // Null when Load gave up on a library that lacks this export. The call has to come before
    // FreeLibrary, which may unmap its code.
    if (stop_) stop_();
    win::FreeLibrary(module_);
    module_ = 0;
    start_ = nullptr;
    check_ = nullptr;
    free_ = nullptr;
    stop_ = nullptr;
    Journal("library unloaded");
  }
  // The verdict; `changed` gets the new bytes.
  int Check(const std::string& bytes, const std::string& name, DWORD timeout_ms, std::string* changed) {
    // Call this only while loaded() holds, since check_ is null otherwise. The library allocates
    // `out`, so the bytes are copied and the buffer goes back through the library's own free
    // function, whatever the verdict.
    char* out = nullptr;
    std::size_t out_length = 0;
    const int verdict = check_(bytes.data(), bytes.size(), name.c_str(), timeout_ms, &out, &out_length);
    if (verdict == kScanMessageChanged && out) changed->assign(out, out_length);
    if (out) free_(out);
    return verdict;
  }

 private:
  win::HMODULE module_ = 0;
  ScanLibraryStartFn start_ = nullptr;
  ScanLibraryCheckFn check_ = nullptr;
  ScanLibraryFreeFn free_ = nullptr;
  ScanLibraryStopFn stop_ = nullptr;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool WriteAll(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings a late write error, such as a full disk, into the result; the destructor
  // would swallow it.
  return static_cast<bool>(out.flush());
}

// The scan stamp of a stored name; 0 when it carries none.
DWORD StampOf(const std::string& name) {
  // The last mark counts: "a,V=3,V=7" gives 7. A mark with no digits after it gives 0, the same as
  // no mark.
  const std::size_t at = name.rfind(",V=");
  if (at == std::string::npos) return 0;
  return static_cast<DWORD>(std::strtoul(name.c_str() + at + 3, nullptr, 10));
}

// "m1,V=5" becomes "m1", so a message checked again carries one stamp instead of a growing chain.
std::string Unstamped(const std::string& name) {
  const std::size_t at = name.rfind(",V=");
  return at == std::string::npos ? name : name.substr(0, at);
}

class MailStore {
 public:
  explicit MailStore(const fs::path& folder) : folder_(folder) {
    // This overload throws on failure, so a store whose folders cannot be made ends the program at
    // start.
    for (const char* sub : {"incoming", "outgoing", "sent", "Maildir/tmp", "Maildir/new", "Maildir/cur"})
      fs::create_directories(folder_ / sub);
  }

  void Run(const std::atomic<bool>& stop) {
    bool first = true;
    while (!stop) {
      const ScanConfig config = ReadConfig();
      // A change to "Enabled" or "Library" takes effect only with "ReloadNow" set to 1, and a
      // library that failed to load is not tried again before that. The other settings apply from
      // the next pass.
      if (first || config.reload_now == 1) {
        library_.Unload();
        if (config.reload_now == 1) ClearReloadNow();
        if (config.enabled && !config.library.empty()) library_.Load(config.library);
        first = false;
      }
      Pass(config);
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    library_.Unload();
  }

 private:
  struct Job {
    fs::path path;
    enum Kind { kIncoming, kOutgoing, kStored } kind;
  };

  // Lists all the work first and then shares it out, so the renames done by Handle cannot disturb
  // a listing. Nothing is remembered between passes: a file left in place is simply found again.
  void Pass(const ScanConfig& config) {
    std::vector<Job> jobs;
    auto add = [&](const char* sub, Job::Kind kind, bool (*wanted)(const fs::path&, DWORD), DWORD version) {
      std::vector<fs::path> files;
      std::error_code error;
      // A folder that cannot be opened gives no entries, and the pass goes on with the others.
      for (const auto& entry : fs::directory_iterator(folder_ / sub, error))
        if (entry.is_regular_file() && wanted(entry.path(), version)) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      for (auto& f : files) jobs.push_back({f, kind});
    };
    auto any = [](const fs::path&, DWORD) { return true; };
    // With version 5, a name stamped 4 or not stamped at all is picked and one stamped 5 is not,
    // so each stored message is rescanned once per version.
    auto old_stamp = [](const fs::path& p, DWORD version) { return StampOf(p.filename().string()) < version; };
    add("incoming", Job::kIncoming, any, 0);
    add("outgoing", Job::kOutgoing, any, 0);
    if (library_.loaded() && config.background) {
      add("Maildir/new", Job::kStored, old_stamp, config.version);
      add("Maildir/cur", Job::kStored, old_stamp, config.version);
    }
    if (jobs.empty()) return;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    // Four threads and two jobs make two workers.
    const std::size_t count = std::min<std::size_t>(config.threads, jobs.size());
    for (std::size_t i = 0; i < count; ++i)
      workers.emplace_back([&] {
        // The atomic increment gives each index to one worker only. With three jobs, 0 to 2 are
        // handled and a worker that draws 3 or more ends.
        for (std::size_t at; (at = next++) < jobs.size();) Handle(jobs[at], config);
      });
    // The workers use this function's locals by reference, and Run may unload the library after it
    // returns, so none may outlive the pass.
    for (auto& worker : workers) worker.join();
  }

  void Handle(const Job& job, const ScanConfig& config) {
    const std::string name = job.path.filename().string();
    const std::string bytes = ReadAll(job.path);
    // Stored messages need no switch here, as Pass queues them only when background scanning is
    // on.
    const bool check = library_.loaded() && (job.kind == Job::kStored ||
                                             (job.kind == Job::kIncoming && config.proactive) ||
                                             (job.kind == Job::kOutgoing && config.transport));
    int verdict = kScanMessageClean;
    std::string changed;
    if (check) verdict = library_.Check(bytes, name, config.timeout_s * 1000, &changed);
    if (verdict == kScanMessageNotDone) return;  // tried again on the next pass
    // An unchecked message gets stamp 0, so background scanning picks it up once the version is
    // above 0.
    const DWORD stamp = check ? config.version : 0;
    const std::string& kept = verdict == kScanMessageChanged ? changed : bytes;
    std::error_code error;
    if (verdict == kScanMessageDelete) {
      fs::remove(job.path, error);
      Journal("deleted " + name);
      return;
    }
    switch (job.kind) {
      case Job::kIncoming: {
        // A stamp already in the dropped file's name is discarded: "m1,V=9" checked at version 5
        // is stored as "m1,V=5".
        const std::string unique = Unstamped(name) + ",V=" + std::to_string(stamp);
        const fs::path tmp = folder_ / "Maildir/tmp" / unique;
        if (!WriteAll(tmp, kept)) return;
        // Written in full under tmp/ first, so a reader of new/ never sees half a message. The
        // dropped file goes only if the rename worked; otherwise a later pass takes it again.
        fs::rename(tmp, folder_ / "Maildir/new" / unique, error);
        if (!error) fs::remove(job.path, error);
        Journal(std::string(verdict == kScanMessageChanged ? "delivered changed " : "delivered ") + name +
                (check ? "" : " unchecked"));
        break;
      }
      case Job::kOutgoing: {
        // On a failed write the message stays in outgoing/ for the next pass.
        if (!WriteAll(folder_ / "sent" / name, kept)) return;
        fs::remove(job.path, error);
        Journal("sent " + name + (check ? "" : " unchecked"));
        break;
      }
      case Job::kStored: {
        const fs::path renamed = job.path.parent_path() / (Unstamped(name) + ",V=" + std::to_string(stamp));
        // The new stamp is given only after changed bytes are written, so a failed write leaves
        // the old stamp and the message is due again.
        if (verdict == kScanMessageChanged && !WriteAll(job.path, kept)) return;
        fs::rename(job.path, renamed, error);
        Journal(std::string(verdict == kScanMessageChanged ? "rescanned changed " : "rescanned ") + name);
        break;
      }
    }
  }

  fs::path folder_;
  ScanLibrary library_;
};

int Register() {
  std::error_code error;
  // The kernel's link to the running binary gives an absolute path, whatever the working directory
  // or argv[0].
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return 1;
  RegistryKey key;
  if (RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, sgrd::kStoreServiceKey, key.out(), win::KEY_ALL_ACCESS) != 0) return 1;
  const std::u16string path = win::LinuxToWindowsPath(self.string());
  return WriteRegistryString(key.get(), u"ImagePath", path.c_str()) ? 0 : 1;
}

}  // namespace
}  // namespace orvex::mailstore

int main(int argc, char** argv) {
  using namespace orvex::mailstore;
  std::string store = win::InstallRoot() + "/mailstore";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Acts at once: later arguments are not looked at and no store folder is created.
    if (arg == "--register") return Register();
    if (arg == "--store" && i + 1 < argc) {
      store = argv[++i];
    } else {
      std::fprintf(stderr, "usage: orvex_mailstore [--store <folder>] | --register\n");
      return 2;
    }
  }
  // Before any thread is made: only the wait below takes the signals.
  win::StopSignals stop_signals;
  std::atomic<bool> stop{false};
  MailStore mail_store(store);
  std::thread server([&] { mail_store.Run(stop); });
  Journal("ready");
  stop_signals.Wait();
  // Run looks at the flag only between passes, so the join waits until every job of the current
  // pass is handled, scans included.
  stop = true;
  server.join();
  return 0;
}
