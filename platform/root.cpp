/*
 * Picks the root folder on first use, from ORVEX_ROOT or else the program's own folder, and keeps
 * it under one mutex until SetInstallRoot replaces it and then raises the generation.
 */
#include "platform/root.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace win {

namespace {
std::mutex g_mutex;
// Null until the first read or set; after a set, ORVEX_ROOT is no longer consulted.
std::string* g_root = nullptr;
std::atomic<std::uint64_t> g_generation{1};

// Stops at one character so that "/" survives; "/opt/x//" becomes "/opt/x".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
}  // namespace

std::string ProgramFolder() {
  char buffer[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string InstallRoot() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_root) {
    const char* env = std::getenv("ORVEX_ROOT");
    g_root = new std::string(StripTrailingSlashes(env && *env ? env : ProgramFolder()));
  }
  return *g_root;
}

void SetInstallRoot(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_root) g_root = new std::string;
  *g_root = StripTrailingSlashes(path);
  g_generation.fetch_add(1);
}

std::uint64_t InstallRootGeneration() { return g_generation.load(); }

}  // namespace win
