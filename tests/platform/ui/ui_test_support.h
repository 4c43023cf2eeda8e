// Qt and the window layer for a test, on the offscreen platform plug-in so
// that no display is needed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <QApplication>
#include <QImage>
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

// True when the picture at `path` reads and is not one colour all over
// (every second pixel of every second row is looked at).
inline bool PictureHasContent(const std::string& path) {
  QImage image(QString::fromStdString(path));
  if (image.isNull()) return false;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2)
      if (image.pixel(x, y) != first) return true;
  return false;
}

// True when every opaque pixel of an icon or list image is one of the 16
// standard colours, as the images of a few-colour display are drawn.
inline bool OnlySixteenColours(const std::vector<std::uint32_t>& argb) {
  static const std::uint32_t palette[] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                                          0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                                          0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
  for (std::uint32_t pixel : argb)
    if (pixel >> 24 && std::find(std::begin(palette), std::end(palette), pixel & 0xFFFFFF) == std::end(palette))
      return false;
  return true;
}

}  // namespace orvex::testing
