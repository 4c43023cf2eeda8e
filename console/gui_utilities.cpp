#include "console/gui_utilities.h"

#include <cstring>

#include "common/resource_chain.h"
#include "platform/named_objects.h"
#include "platform/resources.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/wingdi.h"

namespace orvex::console {

namespace {

win::HANDLE g_instance_mapping = 0;
void* g_instance_view = nullptr;

}  // namespace

void CloseSingleInstance() {
  if (g_instance_view) win::UnmapViewOfFile(g_instance_view);
  if (g_instance_mapping) win::CloseHandle(g_instance_mapping);
  g_instance_view = nullptr;
  g_instance_mapping = 0;
}

HWND CheckSingleInstance(HWND window) {
  CloseSingleInstance();
  if (win::HANDLE existing = win::OpenFileMappingW(win::FILE_MAP_READ, FALSE, kInstanceMappingName)) {
    const void* view = win::MapViewOfFile(existing, win::FILE_MAP_READ, 0, 0, kInstanceMappingSize);
    HWND answer = static_cast<HWND>(-1);
    if (view) {
      if (std::memcmp(view, kInstanceMappingName, kInstanceMagicBytes) == 0) {
        std::uint32_t handle;
        std::memcpy(&handle, static_cast<const std::uint8_t*>(view) + kInstanceMagicBytes, 4);
        answer = static_cast<HWND>(handle);
      }
      win::UnmapViewOfFile(view);
    }
    win::CloseHandle(existing);
    return answer;
  }
  win::HANDLE mapping = win::CreateFileMappingW(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0,
                                                kInstanceMappingSize, kInstanceMappingName);
  if (!mapping) return 0;
  void* view = win::MapViewOfFile(mapping, win::FILE_MAP_ALL_ACCESS, 0, 0, kInstanceMappingSize);
  if (!view) {
    win::CloseHandle(mapping);
    return 0;
  }
  auto* bytes = static_cast<std::uint8_t*>(view);
  std::memcpy(bytes, kInstanceMappingName, kInstanceMagicBytes);
  const std::uint32_t handle = static_cast<std::uint32_t>(window);
  std::memcpy(bytes + kInstanceMagicBytes, &handle, 4);
  g_instance_mapping = mapping;
  g_instance_view = view;
  return 0;
}

std::u16string ConsoleString(int id) {
  win::WCHAR buffer[1024];
  buffer[0] = 0;
  LoadModuleString(id, buffer, 1024);
  return buffer;
}

int DisplayColorDepth() {
  win::HDC dc = win::GetDC(0);
  if (!dc) return 0;
  const int depth = win::GetDeviceCaps(dc, win::PLANES) * win::GetDeviceCaps(dc, win::BITSPIXEL);
  win::ReleaseDC(0, dc);
  return depth;
}

std::vector<std::uint8_t> LoadResourceCopy(UINT id, const char16_t* type) {
  const win::LPCWSTR name = win::MAKEINTRESOURCEW(static_cast<win::WORD>(id));
  win::HMODULE module = FindResourceModule(name, type);
  if (!module) return {};
  win::HRSRC resource = win::FindResourceW(module, name, type);
  win::HGLOBAL loaded = resource ? win::LoadResource(module, resource) : 0;
  const void* bytes = loaded ? win::LockResource(loaded) : nullptr;
  if (!bytes) return {};
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  return std::vector<std::uint8_t>(first, first + win::SizeofResource(module, resource));
}

int MessageBoxFromStrings(HWND owner, int text_id, int caption_id, UINT style) {
  const std::u16string text = ConsoleString(text_id);
  const std::u16string caption = ConsoleString(caption_id);
  return win::MessageBoxW(owner, text.c_str(), caption.c_str(), style);
}

win::BOOL SetTrayIcon(HWND window, DWORD operation, UINT callback_message, UINT icon_id, win::HICON icon,
                      const char16_t* tip) {
  win::NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = icon_id;
  data.uFlags = win::NIF_MESSAGE | win::NIF_ICON | win::NIF_TIP;
  data.uCallbackMessage = callback_message;
  data.hIcon = icon;
  if (tip) {
    const std::size_t length = std::min<std::size_t>(std::char_traits<char16_t>::length(tip), 127);
    std::memcpy(data.szTip, tip, length * 2);
  }
  return win::Shell_NotifyIconW(operation, &data);
}

}  // namespace orvex::console
