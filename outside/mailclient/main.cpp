// orvex_mailclient, the mail client on Linux: a Maildir store with the
// folders "Inbox", "Sent", "Deleted Items" and any an extension moves mail
// to. While it runs it keeps a hidden top-level window of class
// "rctrl_renwnd32", by which other programs know a mail client is up. It
// loads its extensions from HKLM
// "SOFTWARE\Microsoft\Exchange\Client\Extensions" through its cache
// "extend.dat" (below the user's local data folder), which it reads again
// from the registry when the cache is gone.
//
//   orvex_mailclient [--store DIR] deliver FILE   a message arrives in Inbox
//   orvex_mailclient [--store DIR] read NAME      opens a message of Inbox
//   orvex_mailclient [--store DIR] send FILE      sends a message (to Sent)
//   orvex_mailclient [--store DIR] run            stays up until SIGTERM
//
// The store (default: the installation root's "mailclient") holds one
// folder per mail folder, each with tmp/, new/ and cur/. Exit codes: 0
// done, 2 bad use or a message that cannot be read or written.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/registry_key.h"
#include "outside/mailclient/client_extension.h"
#include "outside/mapi/mime_message.h"
#include "platform/handles.h"
#include "platform/errors.h"
#include "platform/modules.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/shell.h"
#include "platform/stop_signals.h"
#include "platform/text.h"
#include "platform/top_windows.h"
#include "plugins/mgrd/mgrd_extension.h"

namespace orvex::mailclient {
namespace {

namespace fs = std::filesystem;
using win::WCHAR;

constexpr const char* kInbox = "Inbox";
constexpr const char* kSent = "Sent";
constexpr const char* kDeletedItems = "Deleted Items";
constexpr int kValueNameChars = 256;
constexpr int kValueTextChars = 1024;

bool ReadBytes(const fs::path& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *bytes = text.str();
  return true;
}

// Written under tmp/ and renamed into place, so that a reader never sees
// half a message.
bool WriteMessage(const fs::path& folder, const std::string& name, const std::string& bytes) {
  std::error_code error;
  for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(folder / sub, error);
  const fs::path temporary = folder / "tmp" / name;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  }
  fs::rename(temporary, folder / "cur" / name, error);
  return !error;
}

std::string NewMessageName() {
  static std::atomic<unsigned> counter{0};
  char host[64] = "localhost";
  gethostname(host, sizeof host - 1);
  return std::to_string(std::time(nullptr)) + "." + std::to_string(getpid()) + "_" + std::to_string(counter++) + "." +
         host;
}

// "<name>=<registration text>" lines.
using ExtensionList = std::vector<std::pair<std::u16string, std::u16string>>;

std::string CachePath() {
  WCHAR folder[win::MAX_PATH] = {};
  if (!win::SHGetSpecialFolderPathW(0, folder, win::CSIDL_LOCAL_APPDATA, win::TRUE)) return {};
  return win::WindowsToLinuxPath(std::u16string(folder) + u"\\Microsoft\\Outlook\\extend.dat");
}

ExtensionList RegisteredExtensions() {
  ExtensionList list;
  RegistryKey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, mgrd::kExtensionsKey, 0, win::KEY_READ, key.out()) !=
      win::ERROR_SUCCESS)
    return list;
  for (win::DWORD index = 0;; ++index) {
    WCHAR name[kValueNameChars] = {};
    WCHAR text[kValueTextChars] = {};
    win::DWORD name_length = kValueNameChars, type = 0, size = sizeof text - sizeof(WCHAR);
    if (win::RegEnumValueW(key.get(), index, name, &name_length, nullptr, &type, reinterpret_cast<win::BYTE*>(text),
                           &size) != win::ERROR_SUCCESS)
      break;
    if (type == win::REG_SZ) list.emplace_back(name, text);
  }
  return list;
}

// The cache when it is there, else the registry, written to a new cache.
ExtensionList Extensions() {
  const std::string cache = CachePath();
  ExtensionList list;
  std::ifstream in(cache);
  if (in) {
    for (std::string line; std::getline(in, line);) {
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos)
        list.emplace_back(win::WideFromUtf8(line.substr(0, equals)), win::WideFromUtf8(line.substr(equals + 1)));
    }
    return list;
  }
  list = RegisteredExtensions();
  if (!cache.empty()) {
    std::error_code error;
    fs::create_directories(fs::path(cache).parent_path(), error);
    std::ofstream out(cache, std::ios::trunc);
    for (const auto& [name, text] : list) out << win::Utf8FromWide(name) << '=' << win::Utf8FromWide(text) << '\n';
  }
  return list;
}

struct LoadedExtension {
  win::HMODULE library = 0;
  std::unique_ptr<ClientExtension> extension;
};

std::vector<LoadedExtension> LoadExtensions() {
  std::vector<LoadedExtension> loaded;
  for (const auto& [name, text] : Extensions()) {
    // "<version>;<library>;<context>;..."
    const std::size_t first = text.find(u';');
    if (first == std::u16string::npos) continue;
    const std::size_t second = text.find(u';', first + 1);
    const std::u16string file = text.substr(first + 1, second == std::u16string::npos ? second : second - first - 1);
    win::HMODULE library = win::LoadLibraryW(file.c_str());
    if (!library) {
      std::printf("extension %s did not load\n", win::Utf8FromWide(name).c_str());
      continue;
    }
    auto create = reinterpret_cast<CreateClientExtensionFn>(win::GetProcAddress(library, kCreateClientExtension));
    ClientExtension* extension = create ? create() : nullptr;
    if (!extension) {
      win::FreeLibrary(library);
      continue;
    }
    std::printf("extension %s loaded\n", win::Utf8FromWide(name).c_str());
    loaded.push_back({library, std::unique_ptr<ClientExtension>(extension)});
  }
  return loaded;
}

class MailClient {
 public:
  explicit MailClient(fs::path store) : store_(std::move(store)) {
    window_ = win::PublishTopLevelWindowClass(mgrd::kMailClientWindowClass);
    extensions_ = LoadExtensions();
  }
  ~MailClient() {
    for (LoadedExtension& loaded : extensions_) {
      loaded.extension.reset();
      win::FreeLibrary(loaded.library);
    }
    if (window_) win::CloseHandle(window_);
  }

  int Deliver(const std::string& file) { return Arrive(file, MailEvent::kDelivery, kInbox); }
  int Send(const std::string& file) { return Arrive(file, MailEvent::kSend, kSent); }

  int Read(const std::string& name) {
    if (name.find('/') != std::string::npos || name == "." || name == "..") return Fail("bad message name");
    const fs::path inbox = store_ / kInbox;
    fs::path path = inbox / "cur" / name;
    if (!fs::exists(path)) path = inbox / "new" / name;
    MailItem item;
    if (!ReadBytes(path, &item.bytes)) return Fail("no message " + name);
    const std::string before = item.bytes;
    Offer(MailEvent::kRead, &item);
    if (item.disposition == MailDisposition::kKeep && item.bytes == before) {
      std::printf("stored %s/%s\n", kInbox, name.c_str());
    } else {
      fs::path placed;
      // The old copy goes only once the new one is in place.
      if (Place(item, kInbox, name, &placed) != 0) return 2;
      std::error_code error;
      if (placed != path) fs::remove(path, error);
    }
    std::printf("subject: %s\n", mapi::ParseMimeMessage(item.bytes).subject.c_str());
    return 0;
  }

  int Run() {
    win::StopSignals stop;
    std::printf("running\n");
    std::fflush(stdout);
    stop.Wait();
    return 0;
  }

 private:
  int Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 2;
  }

  void Offer(MailEvent event, MailItem* item) {
    for (LoadedExtension& loaded : extensions_) loaded.extension->OnMessage(event, item);
  }

  int Arrive(const std::string& file, MailEvent event, const char* folder) {
    MailItem item;
    if (!ReadBytes(file, &item.bytes)) return Fail("no message " + file);
    Offer(event, &item);
    return Place(item, folder, NewMessageName(), nullptr);
  }

  // Where the message goes by what the extensions said.
  int Place(const MailItem& item, const char* folder, const std::string& name, fs::path* placed) {
    std::string target = folder;
    switch (item.disposition) {
      case MailDisposition::kKeep: break;
      case MailDisposition::kDeleted: target = kDeletedItems; break;
      case MailDisposition::kDestroyed: std::printf("destroyed %s\n", name.c_str()); return 0;  // placed stays empty
      case MailDisposition::kMoved:
        // A folder of the store, never a path out of it.
        if (!item.folder.empty() && item.folder.find('/') == std::string::npos && item.folder != "." &&
            item.folder != "..")
          target = item.folder;
        break;
    }
    if (!WriteMessage(store_ / target, name, item.bytes)) return Fail("cannot store " + name);
    if (placed) *placed = store_ / target / "cur" / name;
    std::printf("stored %s/%s\n", target.c_str(), name.c_str());
    return 0;
  }

  fs::path store_;
  win::HANDLE window_ = 0;
  std::vector<LoadedExtension> extensions_;
};

}  // namespace
}  // namespace orvex::mailclient

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int at = 1;
  fs::path store = fs::path(win::InstallRoot()) / "mailclient";
  if (argc > at + 1 && std::strcmp(argv[at], "--store") == 0) {
    store = argv[at + 1];
    at += 2;
  }
  const int left = argc - at;
  int status = 2;
  if (left == 1 && std::strcmp(argv[at], "run") == 0) {
    status = orvex::mailclient::MailClient(store).Run();
  } else if (left == 2) {
    orvex::mailclient::MailClient client(store);
    const std::string command = argv[at];
    if (command == "deliver") status = client.Deliver(argv[at + 1]);
    else if (command == "read") status = client.Read(argv[at + 1]);
    else if (command == "send") status = client.Send(argv[at + 1]);
    else std::fprintf(stderr, "usage: orvex_mailclient [--store DIR] deliver FILE | read NAME | send FILE | run\n");
  } else {
    std::fprintf(stderr, "usage: orvex_mailclient [--store DIR] deliver FILE | read NAME | send FILE | run\n");
  }
  std::fflush(stdout);
  return status;
}
