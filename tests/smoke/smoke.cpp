// Exercises the foundation once, end to end, and says what it did: the
// registry, the files layer and the codecs in the installation root.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/codecs.h"
#include "common/registry_access.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/text.h"

// A failure in the registry or in creating the file ends the run with 1. The sharing check and the
// CRC are only printed, so an exit code of 0 says nothing about their results.
int main() {
  std::printf("orvex foundation smoke run\n");
  std::printf("installation root: %s\n", win::InstallRoot().c_str());
  // Taking an error code keeps a failure here from throwing; the steps below report their own
  // trouble.
  std::error_code ignored;
  std::filesystem::create_directories(win::InstallRoot(), ignored);

  win::HKEY key = 0;
  if (orvex::RegOpenOrCreate(win::HKEY_LOCAL_MACHINE, orvex::kProductInfoKey, &key, win::KEY_ALL_ACCESS) != 0) {
    std::printf("registry: cannot open the product key\n");
    return 1;
  }
  std::u16string root = win::LinuxToWindowsPath(win::InstallRoot());
  orvex::WriteRegistryString(key, orvex::kInstallDirValue, root.c_str());
  win::RegCloseKey(key);
  char16_t install_dir[win::MAX_PATH];
  // Read back only after the key was closed, through the product's own reader and not the handle
  // that wrote it.
  if (!orvex::ReadInstallDir(install_dir, win::MAX_PATH)) {
    std::printf("registry: InstallDir did not read back\n");
    return 1;
  }
  std::printf("registry: InstallDir = %s\n", win::Utf8FromWide(install_dir).c_str());

  std::u16string path = root + u"\\smoke.txt";
  // Share mode 0 makes the file exclusive, which the second open below puts to the test.
  win::HANDLE file = win::CreateFileW(path.c_str(), win::GENERIC_READ | win::GENERIC_WRITE, 0, nullptr,
                                      win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, 0);
  if (file == win::INVALID_HANDLE_VALUE) {
    std::printf("files: cannot create %s (error %u)\n", win::Utf8FromWide(path).c_str(), win::GetLastError());
    return 1;
  }
  const char text[] = "123456789";
  win::DWORD done = 0;
  // Nine bytes: the terminator of `text` stays out of the file.
  win::WriteFile(file, text, 9, &done, nullptr);
  win::HANDLE second = win::CreateFileW(path.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                        win::OPEN_EXISTING, 0, 0);
  // The error number only means something when the open was refused; it is fetched before another
  // call can change it.
  std::printf("files: second open of an exclusive file: %s (error %u)\n",
              second == win::INVALID_HANDLE_VALUE ? "refused" : "allowed", win::GetLastError());
  if (second != win::INVALID_HANDLE_VALUE) win::CloseHandle(second);
  // The exclusive handle has to go before the file can be deleted.
  win::CloseHandle(file);
  win::DeleteFileW(path.c_str());

  // "123456789" is the customary check input for CRC-32, whose common form gives CBF43926, so the
  // line can be judged by eye.
  std::printf("codecs: CRC-32 of \"%s\" = %08X\n", text, orvex::Crc32Update(text, 9, 0));
  return 0;
}
