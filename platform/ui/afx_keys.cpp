// The class library's pre-translate step for the layer's key messages.
#include "platform/ui/afx.h"

namespace afx {

namespace {

// A window counts as inside itself; the walk gives up after 64 steps, so a looping or very deep
// parent chain cannot hang it.
bool IsSelfOrInside(HWND ancestor, HWND hwnd) {
  for (int depth = 0; hwnd && depth < 64; ++depth, hwnd = ::win::GetParent(hwnd))
    if (hwnd == ancestor) return true;
  return false;
}

BOOL PreTranslateKey(MSG* msg) {
  if (CWinApp* app = AfxGetApp()) return app->PreTranslateMessage(msg);
  return CWnd::WalkPreTranslateTree(0, msg);
}

}  // namespace

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

// Offers the message to msg->hwnd first, then to each parent up to and including `stop`; the first
// TRUE ends the walk, and a zero `stop` lets it run to the top.
BOOL CWnd::WalkPreTranslateTree(HWND stop, MSG* msg) {
  if (!msg) return FALSE;
  for (HWND hwnd = msg->hwnd; hwnd; hwnd = ::win::GetParent(hwnd)) {
    CWnd* window = CWnd::FromHandlePermanent(hwnd);
    if (window && window->PreTranslateMessage(msg)) return TRUE;
    if (hwnd == stop) break;
  }
  return FALSE;
}

BOOL CWinApp::PreTranslateMessage(MSG* msg) {
  HWND main = m_pMainWnd ? m_pMainWnd->m_hWnd : 0;
  if (CWnd::WalkPreTranslateTree(main, msg)) return TRUE;
  // Reached for windows outside the main window's parent chain, which the walk above could not
  // bring to it; inside it, asking again would run its handler twice.
  if (main && IsWindow(main) && !IsSelfOrInside(main, msg->hwnd) && m_pMainWnd->PreTranslateMessage(msg))
    return TRUE;
  if (m_hAccelTable && main && IsWindow(main) && TranslateAcceleratorW(main, m_hAccelTable, msg)) return TRUE;
  return FALSE;
}

void InstallKeyMessageFilter() { SetKeyMessageFilter(PreTranslateKey); }

}  // namespace afx
