/*
 * Starts the program and runs it to its end inside InitInstance: the dialogs are installed first,
 * the resource modules stacked next, and the main window then runs modally. PreTranslateMessage
 * offers the messages it is given to the accelerator table before the framework handles them.
 */
#include "console/console_app.h"

#include <algorithm>

#include "common/resource_chain.h"
#include "console/dialog_hooks.h"
#include "console/main_window.h"
#include "console/relay_pages.h"
#include "console/settings_pages.h"
#include "console/startup_dialogs.h"
#include "platform/modules.h"
#include "platform/resources.h"
#include "platform/ui/accelerators.h"

namespace orvex::console {

bool ParseCommandLine(const std::u16string& command_line) {
  std::u16string text = command_line;
  // "-WaitService" becomes "/WAITSERVICE" here; only ASCII letters are raised.
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c == u'-') c = u'/';
  }
  return text.find(u"/WAITSERVICE") != std::u16string::npos;
}

BOOL CConsoleApp::InitInstance() {
  InstallRelayDialogs();
  InstallStartupDialogs();
  if (Dialogs().pop3_cleanup) Dialogs().pop3_cleanup();
  InstallSettingsSheet();
  // Resources are looked for in the skin, then the language, then here.
  const win::HMODULE own = win::GetModuleHandleW(nullptr);
  PushResourceModule(own);
  win::HMODULE resources = own;
  if (win::HMODULE language = win::LoadLibraryW(u"orvexlang.dll")) {
    PushResourceModule(language);
    resources = language;
    afx::AfxSetResourceHandle(language);
  }
  // The module pushed last is searched first; a library that fails to load is simply left out.
  if (win::HMODULE skin = win::LoadLibraryW(u"orvexlook.dll")) PushResourceModule(skin);
  SetResourceInstance(resources);

  CMainWnd window;
  m_pMainWnd = &window;
  const win::LPCWSTR table = win::MAKEINTRESOURCEW(221);
  if (win::HMODULE holder = FindResourceModule(table, win::RT_ACCELERATOR))
    m_hAccelTable = win::LoadAcceleratorsW(holder, table);
  window.SetWaitService(ParseCommandLine(command_line_));
  window.DoModal();
  if (window.m_hWnd) window.DestroyWindow();
  // The window is a local object, so the application's pointer to it must not outlive this
  // function.
  m_pMainWnd = nullptr;
  return FALSE;
}

BOOL CConsoleApp::PreTranslateMessage(win::MSG* msg) {
  if (m_pMainWnd && m_hAccelTable && win::TranslateAcceleratorW(m_pMainWnd->m_hWnd, m_hAccelTable, msg))
    return TRUE;
  return afx::CWinApp::PreTranslateMessage(msg);
}

}  // namespace orvex::console
