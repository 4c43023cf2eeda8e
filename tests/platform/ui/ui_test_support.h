// Qt and the window layer for a test, on the offscreen platform plug-in so
// that no display is needed.
#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "platform/ui/afx.h"

namespace orvex::testing {

// A fresh folder of this process's own: Qt's runtime folder, and where
// tests render their pictures, so that runs side by side (other builds,
// other checkouts) never write or delete each other's files.
inline const std::string& PrivateFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/orvex-ui-XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return folder;
}
inline std::string PrivatePath(const std::string& name) { return PrivateFolder() + "/" + name; }

inline void StartUi() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_RUNTIME_DIR", PrivateFolder().c_str(), 1);
  afx::EnsureUiApplication();
}

// Qt keeps the modifiers of the last key press for the whole process (a
// release does not clear them outside a window system), and GetKeyState
// reads them: after a test pressed Shift+Tab, the next would find Shift
// held. A press without modifiers, to a widget of no window, clears them.
inline void ReleaseModifierKeys() {
  QWidget nobody;
  QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier);
  QApplication::sendEvent(&nobody, &press);
}

}  // namespace orvex::testing
