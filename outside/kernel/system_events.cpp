/*
 * Finds system events by comparing two snapshots instead of subscribing to notifications.
 * TakeSystemSnapshot collects point-to-point interfaces, the signature build, program file stamps
 * and login sessions; SystemEventsBetween turns the differences into bits. Only what is new,
 * changed or, for the build, higher raises a bit, so a vanished interface, file or session goes
 * unreported. The snapshots are plain values, and the only shared state is the lock around the
 * login records.
 */
#include "outside/kernel/system_events.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <mutex>

#include "outside/kernel/engine_info.h"
#include "platform/paths.h"

namespace orvex::kernel {

namespace {

constexpr const char* kSignatureFile = "orvex.000";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::set<std::string> Connections() {
  std::set<std::string> up;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return up;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // IFF_UP says that the interface is enabled, IFF_RUNNING that it is operational; a tunnel that
    // is configured but not connected may have only the first.
    const unsigned flags = entry->ifa_flags;
    if (entry->ifa_name && (flags & IFF_UP) && (flags & IFF_RUNNING) && (flags & IFF_POINTOPOINT))
      up.insert(entry->ifa_name);
  }
  freeifaddrs(list);
  return up;
}

std::map<std::string, std::pair<std::int64_t, std::int64_t>> Components(const std::string& folder) {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> files;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!IsProgramComponent(name)) continue;
    struct stat st;
    // stat follows links, so a link to a regular file counts and carries the stamp of its target.
    // A file that disappears after readdir is skipped.
    if (stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Seconds are widened to 64 bits before scaling: 1700000000 s becomes 1.7e18 ns, which still
    // fits. The size catches a replacement that kept the old time.
    files[name] = {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size)};
  }
  closedir(dir);
  return files;
}

// The login records are read through one process-wide cursor.
std::mutex g_logon_lock;

std::set<std::string> Logons() {
  std::set<std::string> sessions;
  std::lock_guard<std::mutex> hold(g_logon_lock);
  setutxent();
  while (const utmpx* entry = getutxent()) {
    if (entry->ut_type != USER_PROCESS) continue;
    // ut_line need not be terminated when it fills its field, hence strnlen. Process and time are
    // part of the key so that a later login on the same terminal counts as a new session.
    sessions.insert(std::string(entry->ut_line, strnlen(entry->ut_line, sizeof(entry->ut_line))) + "/" +
                    std::to_string(entry->ut_pid) + "/" + std::to_string(entry->ut_tv.tv_sec));
  }
  endutxent();
  return sessions;
}

template <typename Set>
bool AnyNew(const Set& before, const Set& after) {
  for (const auto& item : after)
    if (!before.count(item)) return true;
  return false;
}

}  // namespace

bool IsProgramComponent(const std::string& name) {
  // This comes first because the prefix test below would accept the signature file; its changes
  // are judged by build number instead.
  if (name == kSignatureFile) return false;
  if (EndsWith(name, ".so") || name == "orx.ovl") return true;
  if (name.rfind("orvex", 0) != 0) return false;
  // The scanner's report, the service's unit and the set-up document are
  // not programs.
  return !EndsWith(name, ".log") && !EndsWith(name, ".service") && !EndsWith(name, ".xml");
}

SystemSnapshot TakeSystemSnapshot(const std::string& install_folder) {
  SystemSnapshot snapshot;
  snapshot.connections = Connections();
  EngineInfo info{};
  if (ReadEngineInfoFrom(win::LinuxToWindowsPath(install_folder + "/" + kSignatureFile), &info))
    snapshot.signature_build = info.version;
  snapshot.components = Components(install_folder);
  snapshot.logons = Logons();
  return snapshot;
}

std::uint32_t SystemEventsBetween(const SystemSnapshot& before, const SystemSnapshot& after) {
  std::uint32_t events = 0;
  if (AnyNew(before.connections, after.connections)) events |= 1u << kEventConnection;
  // A build of 0 was unreadable, so the first successful read after it is no update. An unreadable
  // later build is 0 and can never be higher.
  if (before.signature_build != 0 && after.signature_build > before.signature_build)
    events |= 1u << kEventSignatureUpdate;
  for (const auto& [name, stamp] : after.components) {
    auto old = before.components.find(name);
    // Any difference counts, so a file put back to an older version is reported too.
    if (old == before.components.end() || old->second != stamp) events |= 1u << kEventComponentUpdate;
  }
  if (AnyNew(before.logons, after.logons)) events |= 1u << kEventLogon;
  return events;
}

}  // namespace orvex::kernel
